/*
 * Fills a bench's fields from environment variables and remembers a help line for each. A
 * declaring call writes its field at once, appends to lines_ and returns the object, so that calls
 * chain. The help shows only the knobs declared before it is printed, in that order.
 */
#include "harness/knobs.h"

#include <cstdlib>
#include <cstring>

namespace qar::bench {

namespace {

// The variable's value when it is set and not empty.
const char* setValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

Knobs& Knobs::number(size_t& into, const char* name, size_t fallback, const char* help) {
  const char* value = setValue(name);
  // Text without a leading number converts to 0, which is kept; the fallback stands in only for an
  // unset or empty variable.
  into = value != nullptr ? std::strtoull(value, nullptr, 10) : fallback;
  lines_.push_back({name, std::to_string(fallback), help});
  return *this;
}

Knobs& Knobs::positive(size_t& into, const char* name, size_t fallback, const char* help) {
  const char* value = setValue(name);
  // Read as signed, so that -3 falls back instead of wrapping to a huge size_t.
  const long long given = value != nullptr ? std::atoll(value) : 0;
  into = given > 0 ? static_cast<size_t>(given) : fallback;
  lines_.push_back({name, std::to_string(fallback), help});
  return *this;
}

Knobs& Knobs::mebibytes(size_t& into, const char* name, size_t fallbackMiB, const char* help) {
  positive(into, name, fallbackMiB, help);
  // Shifted after the choice, so the fallback is scaled too: 4 becomes 4194304 bytes, while the
  // help line still shows 4.
  into <<= 20;
  return *this;
}

Knobs& Knobs::flag(bool& into, const char* name, bool fallback, const char* help) {
  const char* value = setValue(name);
  into = value != nullptr ? std::strtoull(value, nullptr, 10) != 0 : fallback;
  lines_.push_back({name, fallback ? "1" : "0", help});
  return *this;
}

Knobs& Knobs::text(std::string& into, const char* name, const char* fallback, const char* help) {
  const char* value = setValue(name);
  into = value != nullptr ? value : fallback;
  lines_.push_back({name, *fallback != '\0' ? fallback : "(none)", help});
  return *this;
}

bool Knobs::helpAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

bool Knobs::helpAnswered(int argc, char** argv) const {
  if (!helpAsked(argc, argv)) return false;
  printHelp(stdout);
  return true;
}

void Knobs::printHelp(std::FILE* out) const {
  std::fprintf(out, "%s\n\nEnvironment:\n", usage_.c_str());
  for (const Line& line : lines_) {
    std::fprintf(out, "  %s (default %s)\n      %s\n", line.name.c_str(), line.fallback.c_str(), line.help.c_str());
  }
}

}  // namespace qar::bench
