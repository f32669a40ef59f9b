// The environment knobs of one bench, in one table: each is read from the environment when it is
// declared, into the field of the bench's knob struct that it names, and `--help` lists them with
// their defaults. Used on the bench's main thread only; nothing here throws.
#ifndef QAR_BENCH_HARNESS_KNOBS_H_
#define QAR_BENCH_HARNESS_KNOBS_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace qar::bench {

class Knobs {
 public:
  // `usage` is the first line --help prints (what the bench is and how it is run).
  explicit Knobs(std::string usage) : usage_(std::move(usage)) {}

  // A number: the variable's value when it is set and not empty (0 included), else `fallback`.
  Knobs& number(size_t& into, const char* name, size_t fallback, const char* help);
  // A count that must be positive: unset, empty or 0 gives `fallback`.
  Knobs& positive(size_t& into, const char* name, size_t fallback, const char* help);
  // A size given in MiB, kept in bytes; unset, empty or 0 gives `fallbackMiB`.
  Knobs& mebibytes(size_t& into, const char* name, size_t fallbackMiB, const char* help);
  // On or off: a number other than 0 is on; unset or empty gives `fallback`.
  Knobs& flag(bool& into, const char* name, bool fallback, const char* help);
  // A text: the variable's value when it is set and not empty, else `fallback`.
  Knobs& text(std::string& into, const char* name, const char* fallback, const char* help);

  // Whether the arguments ask for --help (or -h).
  static bool helpAsked(int argc, char** argv);
  void printHelp(std::FILE* out) const;
  // Prints the help on stdout when the arguments ask for it; whether they did.
  bool helpAnswered(int argc, char** argv) const;

 private:
  struct Line {
    std::string name, fallback, help;
  };
  std::string usage_;
  std::vector<Line> lines_;
};

}  // namespace qar::bench

#endif  // QAR_BENCH_HARNESS_KNOBS_H_
