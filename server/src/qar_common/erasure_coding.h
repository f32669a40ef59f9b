// Reed-Solomon coding over GF(2^8) of erasure-coded stripes: parity from data, lost data from what
// was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qar_common/block_buffer.h"
#include "qar_common/core/chunk_part.h"

namespace qar {

// One calculation on one stripe of N data parts (2 <= N <= 21) and up to 4 parity parts, each a
// whole kQarBlockSize block. Parity part p is row N + p of the ISA-L Reed-Solomon matrix
// gf_gen_rs_matrix(N + 4, N), the matrix the chunkservers encode with; row N is all ones, so a
// single parity part is the XOR of the data.
//
// Callers register blocks by part (addBlock / addZeroBlock for what they have, addMissingBlock for
// what they want computed), then run one calculation; the calculation reorders the object's slots,
// so the object is dropped afterwards. Buffers are borrowed, never copied: the caller keeps them
// alive until the calculation returns.
//
// What a calculation applies (the matrix rows, inverted for a rebuild, expanded into ISA-L's tables)
// depends only on N and on which slots are used; it is made once per pattern and kept in a bounded
// process-wide cache, since a reader meets the same pattern stripe after stripe.
//
// Belongs to the thread that made it; the cache is shared under its own lock. Throws only
// std::bad_alloc. Misuse (a part of another width,
// a part index outside the stripe, too few sources, a parity calculation with a data block absent)
// is a failed internal assertion, which aborts.
class ErasureCoding {
 public:
  // A coefficient matrix over GF(2^8), row after row.
  class Matrix {
   public:
    // The Reed-Solomon encoding matrix of gf_gen_rs_matrix: its first `columns` rows are the
    // identity. Requires rows > columns.
    Matrix(size_t rows, size_t columns);

    // Copies row `src` over row `dest`.
    void copyRow(size_t dest, size_t src);
    // Keeps the first `rows` rows.
    void shrinkTo(size_t rows);
    // Replaces a square matrix by its inverse; a singular matrix is a failed assertion.
    void invert();
    // Destination r becomes the sum over c of coefficient (r, c) times source c, over every byte of
    // the blocks. Exactly columns() sources and rows() destinations.
    void multiply(const std::vector<const BlockBuffer*>& sourceBuffers,
                  const std::vector<BlockBuffer*>& destinationBuffers) const;
    // One row of ones: the product is the XOR of the sources.
    bool representsXor() const;

    int32_t rows() const { return rows_; }
    int32_t columns() const { return columns_; }
    uint8_t coefficient(size_t row, size_t column) const { return coefficients_[row * columns_ + column]; }

   private:
    int32_t rows_;
    int32_t columns_;
    std::vector<uint8_t> coefficients_;
  };

  // kQarBlockSize zero bytes, never written: the source of data blocks beyond the chunk's data.
  static const BlockBuffer zeroBuffer;

  explicit ErasureCoding(size_t dataParts);

  // A block that the caller has, data or parity, of this stripe's width.
  void addBlock(ChunkPart part, const BlockBuffer& buffer);
  // A block to be computed into `buffer`.
  void addMissingBlock(ChunkPart part, BlockBuffer& buffer);
  // A data block known to be all zeros.
  void addZeroBlock(ChunkPart part);

  // Fills every registered parity destination from the N data blocks, all of which must be there.
  void calculateMissingParityBlocks();
  // Fills every registered data destination from the first N registered sources in slot order
  // (data parts before parity parts, each by index); at least N sources must be there.
  void calculateMissingDataBlocks();

 private:
  // The slot of an erasure-coded part of this width: data part k is slot k, parity part p slot N + p.
  size_t slotOf(ChunkPart part) const;

  size_t dataParts_;
  std::vector<const BlockBuffer*> sourceBuffers_;
  std::vector<BlockBuffer*> destinationBuffers_;
};

}  // namespace qar
