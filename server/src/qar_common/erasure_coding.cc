#include "qar_common/erasure_coding.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <isa-l/erasure_code.h>

#include "qar_common/core/massert.h"

namespace qar {

namespace {

// One cache line: a stride is one to four vector operations per source, depending on the vector
// instructions that the function running it was compiled for.
using Stride = uint64_t __attribute__((vector_size(64)));
using XorFunction = void (*)(const uint8_t* const* sources, size_t sourceCount, uint8_t* destination);

inline __attribute__((always_inline)) void xorStrides(const uint8_t* const* sources, size_t sourceCount,
                                                      uint8_t* destination) {
  for (size_t offset = 0; offset < kQarBlockSize; offset += sizeof(Stride)) {
    Stride sum;
    std::memcpy(&sum, sources[0] + offset, sizeof(sum));
    for (size_t s = 1; s < sourceCount; ++s) {
      Stride next;
      std::memcpy(&next, sources[s] + offset, sizeof(next));
      sum ^= next;
    }
    std::memcpy(destination + offset, &sum, sizeof(sum));
  }
}

__attribute__((target("avx512f"))) void xorBlocksAvx512(const uint8_t* const* sources, size_t sourceCount,
                                                        uint8_t* destination) {
  xorStrides(sources, sourceCount, destination);
}

__attribute__((target("avx2"))) void xorBlocksAvx2(const uint8_t* const* sources, size_t sourceCount,
                                                   uint8_t* destination) {
  xorStrides(sources, sourceCount, destination);
}

void xorBlocksBaseline(const uint8_t* const* sources, size_t sourceCount, uint8_t* destination) {
  xorStrides(sources, sourceCount, destination);
}

// Chosen on first use rather than by an ifunc resolver (target_clones): a resolver runs before the
// sanitizer runtimes are set up and crashes instrumented builds.
void xorBlocks(const uint8_t* const* sources, size_t sourceCount, uint8_t* destination) {
  static const XorFunction chosen = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
      return &xorBlocksAvx512;
    }
    return __builtin_cpu_supports("avx2") ? &xorBlocksAvx2 : &xorBlocksBaseline;
  }();
  chosen(sources, sourceCount, destination);
}

// A matrix made ready to multiply blocks: ISA-L's expanded multiplication tables, or, for one row of
// ones, nothing but the note to XOR.
class PreparedProduct {
 public:
  explicit PreparedProduct(const ErasureCoding::Matrix& matrix)
      : rows_(matrix.rows()), columns_(matrix.columns()), isXor_(matrix.representsXor()) {
    if (isXor_) {
      return;
    }
    std::vector<uint8_t> coefficients(rows_ * columns_);
    for (int32_t r = 0; r < rows_; ++r) {
      for (int32_t c = 0; c < columns_; ++c) {
        coefficients[r * columns_ + c] = matrix.coefficient(r, c);
      }
    }
    tables_.assign(32 * columns_ * rows_, 0);
    ec_init_tables(columns_, rows_, coefficients.data(), tables_.data());
  }

  void apply(const std::vector<const BlockBuffer*>& sourceBuffers,
             const std::vector<BlockBuffer*>& destinationBuffers) const {
    massert(sourceBuffers.size() == static_cast<size_t>(columns_));
    massert(destinationBuffers.size() == static_cast<size_t>(rows_));
    // ISA-L's interface is not const-correct; it only reads the sources.
    std::vector<uint8_t*> sources(columns_);
    for (int32_t c = 0; c < columns_; ++c) {
      sources[c] = const_cast<uint8_t*>(sourceBuffers[c]->data());
    }
    if (isXor_) {
      xorBlocks(sources.data(), sources.size(), destinationBuffers[0]->data());
      return;
    }
    std::vector<uint8_t*> destinations(rows_);
    for (int32_t r = 0; r < rows_; ++r) {
      destinations[r] = destinationBuffers[r]->data();
    }
    ec_encode_data(kQarBlockSize, columns_, rows_, const_cast<uint8_t*>(tables_.data()), sources.data(),
                   destinations.data());
  }

 private:
  int32_t rows_;
  int32_t columns_;
  bool isXor_;
  std::vector<uint8_t> tables_;
};

// Which product a calculation needs is fixed by the stripe width, the kind of calculation and the
// slots of the sources used and of the destinations. A stripe reader meets the same pattern stripe
// after stripe; making the product anew each time (matrix, inversion, tables) would cost as much
// as a third of the multiplication for wide stripes.
struct ProductKey {
  bool parity;
  uint32_t dataParts;
  uint32_t sourceSlots;
  uint32_t destinationSlots;
  auto operator<=>(const ProductKey&) const = default;
};

// Process-wide, any thread; products are immutable and shared. Bounded: when full it starts afresh.
class ProductCache {
 public:
  template <typename Make>
  std::shared_ptr<const PreparedProduct> get(const ProductKey& key, Make make) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = products_.find(key);
      if (found != products_.end()) {
        return found->second;
      }
    }
    auto product = std::make_shared<const PreparedProduct>(make());
    std::lock_guard<std::mutex> lock(mutex_);
    if (products_.size() >= kMaxProducts) {
      products_.clear();
    }
    products_.emplace(key, product);
    return product;
  }

  static ProductCache& instance() {
    static ProductCache* cache = new ProductCache;  // never destroyed: used until the last thread ends
    return *cache;
  }

 private:
  static constexpr size_t kMaxProducts = 1024;

  std::mutex mutex_;
  std::map<ProductKey, std::shared_ptr<const PreparedProduct>> products_;
};

}  // namespace

const BlockBuffer ErasureCoding::zeroBuffer = BlockBuffer::zeroed();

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
  PreparedProduct(*this).apply(sourceBuffers, destinationBuffers);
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

  // Parity destinations move to the front in index order; their rows follow them.
  uint32_t destinationSlots = 0;
  size_t i = 0;
  for (size_t p = 0; p < goal_limits::kMaxParityParts; ++p) {
    if (destinationBuffers_[dataParts_ + p] != nullptr) {
      destinationSlots |= 1u << (dataParts_ + p);
      destinationBuffers_[i++] = destinationBuffers_[dataParts_ + p];
    }
  }
  massert(i > 0);
  destinationBuffers_.resize(i);

  const ProductKey key{true, static_cast<uint32_t>(dataParts_), (1u << dataParts_) - 1, destinationSlots};
  auto product = ProductCache::instance().get(key, [&] {
    Matrix matrix(dataParts_ + goal_limits::kMaxParityParts, dataParts_);
    size_t row = 0;
    for (size_t slot = dataParts_; slot < dataParts_ + goal_limits::kMaxParityParts; ++slot) {
      if (destinationSlots & (1u << slot)) {
        matrix.copyRow(row++, slot);
      }
    }
    matrix.shrinkTo(row);
    return PreparedProduct(matrix);
  });
  product->apply(sourceBuffers_, destinationBuffers_);
}

void ErasureCoding::calculateMissingDataBlocks() {
  // The first N sources in slot order are used, the others ignored.
  uint32_t sourceSlots = 0;
  size_t i = 0;
  for (size_t slot = 0; slot < sourceBuffers_.size() && i < dataParts_; ++slot) {
    if (sourceBuffers_[slot] != nullptr) {
      sourceSlots |= 1u << slot;
      sourceBuffers_[i++] = sourceBuffers_[slot];
    }
  }
  massert(i >= dataParts_);
  sourceBuffers_.resize(dataParts_);

  uint32_t destinationSlots = 0;
  size_t k = 0;
  for (size_t slot = 0; slot < destinationBuffers_.size(); ++slot) {
    if (destinationBuffers_[slot] != nullptr) {
      destinationSlots |= 1u << slot;
      destinationBuffers_[k++] = destinationBuffers_[slot];
    }
  }
  if (k == 0) {
    return;
  }
  destinationBuffers_.resize(k);

  const ProductKey key{false, static_cast<uint32_t>(dataParts_), sourceSlots, destinationSlots};
  auto product = ProductCache::instance().get(key, [&] {
    Matrix matrix(dataParts_ + goal_limits::kMaxParityParts, dataParts_);
    size_t row = 0;
    for (size_t slot = 0; slot < dataParts_ + goal_limits::kMaxParityParts; ++slot) {
      if (sourceSlots & (1u << slot)) {
        matrix.copyRow(row++, slot);
      }
    }
    matrix.shrinkTo(dataParts_);
    matrix.invert();
    // A parity destination has no row in the inverse: copyRow refuses it.
    row = 0;
    for (size_t slot = 0; slot < dataParts_ + goal_limits::kMaxParityParts; ++slot) {
      if (destinationSlots & (1u << slot)) {
        matrix.copyRow(row++, slot);
      }
    }
    matrix.shrinkTo(row);
    return PreparedProduct(matrix);
  });
  product->apply(sourceBuffers_, destinationBuffers_);
}

}  // namespace qar
