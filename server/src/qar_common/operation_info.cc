/*
 * Defines the per-thread record, zero-initialised at compile time for every thread.
 */
#include "qar_common/operation_info.h"

namespace qar {

constinit thread_local OperationInfo gOperationInfo{};

}  // namespace qar
