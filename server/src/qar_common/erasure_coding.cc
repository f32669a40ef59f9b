#include "qar_common/erasure_coding.h"

#include <cstring>

#include <isa-l/erasure_code.h>

#include "qar_common/core/massert.h"

namespace qar {

namespace {

// Blocks are XORed in strides of one cache line, eight words at a time; the compiler turns the word
// loop into vector instructions.
constexpr size_t kStrideWords = 8;
constexpr size_t kBlockWords = kQarBlockSize / sizeof(uint64_t);

void xorBlocks(const std::vector<const BlockBuffer*>& sources, BlockBuffer& destination) {
  uint64_t* out = reinterpret_cast<uint64_t*>(destination.data());
  for (size_t stride = 0; stride < kBlockWords; stride += kStrideWords) {
    uint64_t words[kStrideWords];
    std::memcpy(words, sources[0]->data() + stride * sizeof(uint64_t), sizeof(words));
    for (size_t s = 1; s < sources.size(); ++s) {
      uint64_t in[kStrideWords];
      std::memcpy(in, sources[s]->data() + stride * sizeof(uint64_t), sizeof(in));
      for (size_t w = 0; w < kStrideWords; ++w) {
        words[w] ^= in[w];
      }
    }
    std::memcpy(out + stride, words, sizeof(words));
  }
}

}  // namespace

const BlockBuffer ErasureCoding::zeroBuffer;

ErasureCoding::Matrix::Matrix(size_t rows, size_t columns)
    : rows_(static_cast<int32_t>(rows)), columns_(static_cast<int32_t>(columns)), coefficients_(rows * columns) {
  massert(rows > columns);
  gf_gen_rs_matrix(coefficients_.data(), rows_, columns_);
}

void ErasureCoding::Matrix::copyRow(size_t dest, size_t src) {
  massert(dest < static_cast<size_t>(rows_));
  massert(src < static_cast<size_t>(rows_));
  if (dest != src) {
    std::memcpy(&coefficients_[dest * columns_], &coefficients_[src * columns_], columns_);
  }
}

void ErasureCoding::Matrix::shrinkTo(size_t rows) {
  massert(rows <= static_cast<size_t>(rows_));
  rows_ = static_cast<int32_t>(rows);
  coefficients_.resize(rows * columns_);
}

void ErasureCoding::Matrix::invert() {
  massert(rows_ == columns_);
  std::vector<uint8_t> inverse(coefficients_.size());
  // gf_invert_matrix works on its input in place, which is why it gets a copy.
  std::vector<uint8_t> work = coefficients_;
  int result = gf_invert_matrix(work.data(), inverse.data(), rows_);
  massert(result == 0);
  coefficients_ = std::move(inverse);
}

void ErasureCoding::Matrix::multiply(const std::vector<const BlockBuffer*>& sourceBuffers,
                                     const std::vector<BlockBuffer*>& destinationBuffers) const {
  massert(sourceBuffers.size() == static_cast<size_t>(columns_));
  massert(destinationBuffers.size() == static_cast<size_t>(rows_));
  if (representsXor()) {
    xorBlocks(sourceBuffers, *destinationBuffers[0]);
    return;
  }
  std::vector<uint8_t> tables(32 * columns_ * rows_, 0);
  ec_init_tables(columns_, rows_, const_cast<uint8_t*>(coefficients_.data()), tables.data());
  std::vector<uint8_t*> sources(columns_);
  for (int32_t c = 0; c < columns_; ++c) {
    // ISA-L's interface is not const-correct; it only reads the sources.
    sources[c] = const_cast<uint8_t*>(sourceBuffers[c]->data());
  }
  std::vector<uint8_t*> destinations(rows_);
  for (int32_t r = 0; r < rows_; ++r) {
    destinations[r] = destinationBuffers[r]->data();
  }
  ec_encode_data(kQarBlockSize, columns_, rows_, tables.data(), sources.data(), destinations.data());
}

bool ErasureCoding::Matrix::representsXor() const {
  if (rows_ != 1) {
    return false;
  }
  for (uint8_t coefficient : coefficients_) {
    if (coefficient != 1) {
      return false;
    }
  }
  return true;
}

ErasureCoding::ErasureCoding(size_t dataParts)
    : dataParts_(dataParts),
      sourceBuffers_(dataParts + goal_limits::kMaxParityParts, nullptr),
      destinationBuffers_(dataParts + goal_limits::kMaxParityParts, nullptr) {
  massert(dataParts >= goal_limits::kMinDataParts && dataParts <= goal_limits::kMaxDataParts);
}

size_t ErasureCoding::slotOf(ChunkPart part) const {
  massert(part.isErasure());
  massert(part.blocksInStripe() == dataParts_);
  if (part.isErasureData()) {
    massert(part.dataPartNumber() < dataParts_);
    return part.dataPartNumber();
  }
  massert(part.parityPartNumber() < goal_limits::kMaxParityParts);
  return dataParts_ + part.parityPartNumber();
}

void ErasureCoding::addBlock(ChunkPart part, const BlockBuffer& buffer) {
  sourceBuffers_[slotOf(part)] = &buffer;
}

void ErasureCoding::addMissingBlock(ChunkPart part, BlockBuffer& buffer) {
  destinationBuffers_[slotOf(part)] = &buffer;
}

void ErasureCoding::addZeroBlock(ChunkPart part) {
  massert(part.isErasureData());
  sourceBuffers_[slotOf(part)] = &zeroBuffer;
}

void ErasureCoding::calculateMissingParityBlocks() {
  for (size_t i = 0; i < dataParts_; ++i) {
    massert(sourceBuffers_[i] != nullptr);
  }
  sourceBuffers_.resize(dataParts_);

  Matrix matrix(dataParts_ + goal_limits::kMaxParityParts, dataParts_);
  size_t i = 0;
  for (size_t p = 0; p < goal_limits::kMaxParityParts; ++p) {
    if (destinationBuffers_[dataParts_ + p] != nullptr) {
      matrix.copyRow(i, dataParts_ + p);
      destinationBuffers_[i] = destinationBuffers_[dataParts_ + p];
      ++i;
    }
  }
  massert(i > 0);
  matrix.shrinkTo(i);
  destinationBuffers_.resize(i);
  matrix.multiply(sourceBuffers_, destinationBuffers_);
}

void ErasureCoding::calculateMissingDataBlocks() {
  Matrix matrix(dataParts_ + goal_limits::kMaxParityParts, dataParts_);
  size_t i = 0;
  for (size_t slot = 0; slot < sourceBuffers_.size(); ++slot) {
    if (sourceBuffers_[slot] != nullptr && i < dataParts_) {
      matrix.copyRow(i, slot);
      sourceBuffers_[i] = sourceBuffers_[slot];
      ++i;
    }
  }
  massert(i >= dataParts_);
  matrix.shrinkTo(dataParts_);
  sourceBuffers_.resize(dataParts_);
  matrix.invert();

  size_t k = 0;
  for (size_t slot = 0; slot < destinationBuffers_.size(); ++slot) {
    if (destinationBuffers_[slot] != nullptr) {
      matrix.copyRow(k, slot);
      destinationBuffers_[k] = destinationBuffers_[slot];
      ++k;
    }
  }
  if (k > 0) {
    matrix.shrinkTo(k);
    destinationBuffers_.resize(k);
    matrix.multiply(sourceBuffers_, destinationBuffers_);
  }
}

}  // namespace qar
