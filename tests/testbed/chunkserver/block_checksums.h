// The checksums and the parity a test chunkserver serves, computed with ISA-L directly: never with
// the client's own CRC or erasure-coding code, so that a fault there cannot hide itself.
#ifndef QAR_TESTS_TESTBED_CHUNKSERVER_BLOCK_CHECKSUMS_H_
#define QAR_TESTS_TESTBED_CHUNKSERVER_BLOCK_CHECKSUMS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qar::testbed {

// Bytes in one block of a chunk or chunk part.
constexpr uint32_t kChunkserverBlockSize = 65536;

// CRC-32C (Castagnoli), the polynomial the server announces as 2. "123456789" gives 0xE3069283.
uint32_t crc32cOf(const uint8_t* data, size_t length);
// CRC-32 (IEEE, reflected 0xEDB88320), polynomial 1. "123456789" gives 0xCBF43926.
uint32_t crc32IeeeOf(const uint8_t* data, size_t length);

// Parity blocks of one stripe: parity p of N data blocks is row N + p of the Reed-Solomon matrix
// of N + 4 rows and N columns (so parity 0 is the XOR of the data blocks). `data` holds N block
// pointers, `parity` 1 to 4 block pointers, filled with parities 0, 1, ... in order. Any thread;
// throws std::invalid_argument for N outside 2..21 or more than 4 parities.
void computeStripeParity(const std::vector<const uint8_t*>& data,
                         const std::vector<uint8_t*>& parity);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_CHUNKSERVER_BLOCK_CHECKSUMS_H_
