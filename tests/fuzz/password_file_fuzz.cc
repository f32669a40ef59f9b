// Feeds arbitrary password files to the start-up's password reading. The first input byte says
// how many times the rest is repeated in the file, so that files around and beyond the size limit
// are tried as well. A file up to the limit must give its whole content, less the line ends at its
// end, as the password; a longer one must be refused with an Exception, and nothing else may come
// out.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/configuration_provider.h"
#include "fuzz/fuzz_support.h"
#include "qar_common/core/exceptions.h"

using namespace qar;
using fuzz::require;

namespace {

const std::string& passwordFilePath() {
  static const std::string path = fuzz::temporaryPath("qar-password-fuzz");
  return path;
}

// Removes the password file when the run ends, however it ends.
struct RemoveAtEnd {
  ~RemoveAtEnd() { std::remove(passwordFilePath().c_str()); }
};

}  // namespace

// Seeds: a plain line, one with a Windows line end, one without a line end, and a file of exactly
// the size limit.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const auto input = [](uint8_t repetitions, const std::string& piece) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(repetitions - 1)};
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return bytes;
  };
  fuzz::writeSeeds({
      input(1, "s3cr3t\n"),
      input(1, "pass word\r\n"),
      input(1, "no-line-end"),
      input(16, std::string(kMaxPasswordFileSize / 16 - 1, 'x') + "\n"),
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t repetitions = 1 + data[0] % 32;
  const std::string piece(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string content;
  for (size_t i = 0; i < repetitions; ++i) {
    content += piece;
  }
  fuzz::writeFile(passwordFilePath(), content.data(), content.size());
  const RemoveAtEnd removeAtEnd;

  ConfigurationProvider provider;
  Configuration configuration{};
  configuration.action = kActionRun;
  configuration.passwordFile = passwordFilePath();
  try {
    provider.getPassword(configuration);
  } catch (const Exception& e) {
    require(content.size() > kMaxPasswordFileSize);
    require(std::string(e.what()).find("error reading password file") != std::string::npos);
    return 0;
  }
  require(content.size() <= kMaxPasswordFileSize);
  std::string expected = content;
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) {
    expected.pop_back();
  }
  require(configuration.password == expected);
  return 0;
}
