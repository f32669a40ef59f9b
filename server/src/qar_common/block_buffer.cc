#include "qar_common/block_buffer.h"

namespace qar {

BlockBuffer::BlockBuffer() : data_(new uint8_t[kQarBlockSize]()) {}

}  // namespace qar
