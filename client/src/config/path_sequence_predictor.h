// Recognises numbered file sequences (shot_0001.dpx, shot_0002.dpx, ...) and
// names the files that follow.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qar {

// A list of file-name specifications, each with one '*' marking where the
// sequence number may stand, and the analysis of paths against them.
//
// Pure computation over its own immutable list: after construction any
// thread may call it. Throws `Exception` (kIoError) for a malformed pattern
// text, an unknown number mode, or a path asked of a failed analysis.
class PathSequencePredictor {
 public:
  enum class NumberMode : int32_t {
    kDecimal = 0,
    kLowerHex = 1,
    kUpperHex = 2,
  };

  static constexpr const char* kDecimalDigits = "0123456789";
  static constexpr const char* kLowerHexDigits = "0123456789abcdef";
  static constexpr const char* kUpperHexDigits = "0123456789ABCDEF";

  // The order in which callers try the modes.
  static constexpr std::array<NumberMode, 3> allNumberModes = {
      NumberMode::kLowerHex, NumberMode::kUpperHex, NumberMode::kDecimal};

  struct FilenameSpecification {
    std::string prefix;
    std::string suffix;
  };

  struct Analysis {
    bool ok = false;
    NumberMode mode = NumberMode::kDecimal;
    std::string head;
    std::string tail;
    uint64_t width = 0;
    uint64_t number = 0;

    static const Analysis kNoSequence;

    // head + "*" + tail: the same for every file of one sequence.
    std::string getSequenceIdentifier() const;
    // The path of the file of this sequence numbered `n`.
    std::string getAnotherFile(uint64_t n) const;
    std::string getNextFile() const { return getAnotherFile(number + 1); }
  };

  // `patterns` is "/pattern_1/.../pattern_k/"; "//" defines none.
  explicit PathSequencePredictor(const std::string& patterns);

  Analysis analyzePath(const std::string& path, NumberMode mode) const;

  bool empty() const { return specifications_.empty(); }
  const std::vector<FilenameSpecification>& specifications() const { return specifications_; }

 private:
  std::vector<FilenameSpecification> specifications_;
};

}  // namespace qar
