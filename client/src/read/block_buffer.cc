/*
 * Allocates one block of kQarBlockSize bytes, zeroed by the trailing parentheses.
 */
#include "read/block_buffer.h"

BlockBuffer::BlockBuffer() : data_(new uint8_t[kQarBlockSize]()) {}
