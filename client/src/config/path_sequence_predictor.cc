/*
 * Turns a slash-separated pattern list into prefix and suffix pairs, then uses them to split a
 * file path into the text before a run of digits, the run's value and width, and the text after
 * it. The constructor does all the parsing and checking of patterns; analyzePath only reads the
 * resulting list, in its written order. The Analysis it returns holds its own copies of the
 * strings, so naming further files needs no predictor.
 */
#include "config/path_sequence_predictor.h"

#include <cstring>

#include "qar_common/core/divided_path.h"
#include "qar_common/core/exceptions.h"

namespace qar {

const PathSequencePredictor::Analysis PathSequencePredictor::Analysis::kNoSequence{};

namespace {

const char* digitsOf(PathSequencePredictor::NumberMode mode) {
  switch (mode) {
    case PathSequencePredictor::NumberMode::kDecimal:
      return PathSequencePredictor::kDecimalDigits;
    case PathSequencePredictor::NumberMode::kLowerHex:
      return PathSequencePredictor::kLowerHexDigits;
    case PathSequencePredictor::NumberMode::kUpperHex:
      return PathSequencePredictor::kUpperHexDigits;
  }
  // Reached only by a value outside the enum, such as one cast from an integer.
  throw Exception("unknown number mode in getNextWildcardedPart()");
}

// The value of `c` among `digits`, or -1. strchr alone would take the
// terminating '\0' for a digit.
int digitValue(const char* digits, char c) {
  const char* found = c == '\0' ? nullptr : std::strchr(digits, c);
  return found == nullptr ? -1 : static_cast<int>(found - digits);
}

std::string patternError(const std::string& text, const char* reason) {
  return "invalid pattern definition for sequence prediction: '" + text + "' (" + reason + ")";
}

}  // namespace

PathSequencePredictor::PathSequencePredictor(const std::string& patterns) {
  if (patterns.size() < 2 || patterns.front() != '/' || patterns.back() != '/') {
    throw Exception(patternError(patterns, "must start and end with a slash"));
  }
  size_t start = 1;
  while (start < patterns.size()) {
    // The text is known to end in a slash, so find succeeds for any start inside it. After the
    // last slash start equals the size and the loop ends.
    const size_t slash = patterns.find('/', start);
    const std::string piece = patterns.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty()) {
      continue;
    }
    const size_t star = piece.find('*');
    if (star == std::string::npos) {
      throw Exception(patternError(piece, "must contain an asterisk"));
    }
    if (piece.find('*', star + 1) != std::string::npos) {
      throw Exception(patternError(piece, "must contain only one asterisk"));
    }
    specifications_.push_back({piece.substr(0, star), piece.substr(star + 1)});
  }
}

PathSequencePredictor::Analysis PathSequencePredictor::analyzePath(const std::string& path,
                                                                   NumberMode mode) const {
  // Looked up before the loop, so that an unknown mode throws even when no pattern matches or the
  // list is empty.
  const char* digits = digitsOf(mode);
  const uint64_t base = (mode == NumberMode::kDecimal) ? 10 : 16;
  const DividedPath divided = dividePath(path);
  const std::string& name = divided.name;
  for (const auto& spec : specifications_) {
    const size_t fixed = spec.prefix.size() + spec.suffix.size();
    // The length test comes first: it keeps the subtraction below from wrapping, stops prefix and
    // suffix from overlapping, and leaves at least one character for the asterisk.
    if (name.size() <= fixed || name.compare(0, spec.prefix.size(), spec.prefix) != 0 ||
        name.compare(name.size() - spec.suffix.size(), spec.suffix.size(), spec.suffix) != 0) {
      continue;
    }
    const std::string wildcard = name.substr(spec.prefix.size(), name.size() - fixed);
    // The last run of digits counts. With "/take*.wav/" and "take2_v3.wav" the wildcard is "2_v3":
    // end stays 4, begin becomes 3, and "2_v" goes to the head.
    size_t end = wildcard.size();
    while (end > 0 && digitValue(digits, wildcard[end - 1]) < 0) {
      --end;
    }
    if (end == 0) {
      continue;
    }
    size_t begin = end;
    while (begin > 0 && digitValue(digits, wildcard[begin - 1]) >= 0) {
      --begin;
    }
    uint64_t number = 0;
    bool fits = true;
    for (size_t i = begin; i < end && fits; ++i) {
      const uint64_t digit = static_cast<uint64_t>(digitValue(digits, wildcard[i]));
      // Tested before multiplying, since the product itself could wrap unnoticed.
      if (number > (UINT64_MAX - digit) / base) {
        fits = false;
      } else {
        number = number * base + digit;
      }
    }
    // A later pattern may have a longer fixed part, which leaves a shorter run that fits.
    if (!fits) {
      continue;
    }
    Analysis result;
    result.ok = true;
    result.mode = mode;
    result.head = divided.directory + (divided.directory == "/" ? "" : "/") + spec.prefix +
                  wildcard.substr(0, begin);
    result.tail = wildcard.substr(end) + spec.suffix;
    // Keeps the leading zeros that the number loses: "0099" gives number 99 and width 4.
    result.width = end - begin;
    result.number = number;
    return result;
  }
  return Analysis::kNoSequence;
}

std::string PathSequencePredictor::Analysis::getSequenceIdentifier() const {
  if (!ok) {
    throw Exception("trying to generate sequence ID from a failed sequence analysis");
  }
  return head + "*" + tail;
}

std::string PathSequencePredictor::Analysis::getAnotherFile(uint64_t n) const {
  if (!ok) {
    throw Exception("trying to generate file path from a failed sequence analysis");
  }
  const char* digits = digitsOf(mode);
  const uint64_t base = (mode == NumberMode::kDecimal) ? 10 : 16;
  std::string written;
  // Runs at least once, so that 0 is written as "0".
  do {
    written.insert(written.begin(), digits[n % base]);
    n /= base;
  } while (n != 0);
  // The width is a minimum: 7 at width 3 becomes "007", while 10 at width 1 stays "10".
  if (written.size() < width) {
    written.insert(0, width - written.size(), '0');
  }
  return head + written + tail;
}

}  // namespace qar
