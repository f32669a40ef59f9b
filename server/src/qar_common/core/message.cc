/*
 * Builds and throws the error for a packet of the wrong type, outside the templates, so that the
 * instantiations of MessageVersion share one copy of the text building.
 */
#include "qar_common/core/message.h"

namespace qar {

namespace serialization_detail {

void throwUnexpectedPacketType(uint32_t actualType, const char* messageNamespace, const char* messageName,
                               uint32_t expectedType) {
  throw IncorrectDeserializationException("unexpected packet type #" + std::to_string(actualType) +
                                          " while trying to deserialize " + messageNamespace + "::" + messageName +
                                          " (#" + std::to_string(expectedType) + ")");
}

}  // namespace serialization_detail

}  // namespace qar
