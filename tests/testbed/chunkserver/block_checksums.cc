#include "testbed/chunkserver/block_checksums.h"

#include <isa-l/crc.h>
#include <isa-l/erasure_code.h>

#include <stdexcept>
#include <string>

#include "qar_common/core/chunk_part.h"

namespace qar::testbed {

uint32_t crc32cOf(const uint8_t* data, size_t length) {
  // ISA-L's iSCSI CRC leaves the register as it is: the standard form starts from all ones and
  // complements the result.
  return ~crc32_iscsi(const_cast<uint8_t*>(data), static_cast<int>(length), 0xFFFFFFFFu);
}

uint32_t crc32IeeeOf(const uint8_t* data, size_t length) {
  return crc32_gzip_refl(0, data, length);
}

void computeStripeParity(const std::vector<const uint8_t*>& data,
                         const std::vector<uint8_t*>& parity) {
  const size_t n = data.size();
  if (n < goal_limits::kMinDataParts || n > goal_limits::kMaxDataParts || parity.empty() ||
      parity.size() > goal_limits::kMaxParityParts) {
    throw std::invalid_argument("no parity for " + std::to_string(n) + " data and " +
                                std::to_string(parity.size()) + " parity blocks");
  }
  const int k = static_cast<int>(n);
  const int rows = static_cast<int>(parity.size());
  std::vector<unsigned char> matrix((n + goal_limits::kMaxParityParts) * n);
  gf_gen_rs_matrix(matrix.data(), k + static_cast<int>(goal_limits::kMaxParityParts), k);
  std::vector<unsigned char> tables(32 * n * parity.size());
  // Rows N, N + 1, ... : the parity rows in order, never a Cauchy matrix.
  ec_init_tables(k, rows, matrix.data() + n * n, tables.data());
  std::vector<unsigned char*> sources(n);
  for (size_t i = 0; i < n; ++i) sources[i] = const_cast<unsigned char*>(data[i]);
  std::vector<unsigned char*> destinations(parity.begin(), parity.end());
  ec_encode_data(static_cast<int>(kChunkserverBlockSize), k, rows, tables.data(), sources.data(),
                 destinations.data());
}

}  // namespace qar::testbed
