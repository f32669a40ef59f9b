// Feeds arbitrary argument lists (NUL-separated) through the whole option
// table: the parser and every setter must either accept or throw a member of
// the exception family, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/configuration_provider.h"
#include "qar_common/core/exceptions.h"

using namespace qar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(static_cast<char>(data[i]));
    }
  }
  ConfigurationProvider provider;
  OptionsHandler handler;
  auto configuration = std::make_unique<Configuration>();
  provider.addOptionDescriptions(*configuration, handler);
  try {
    handler.parse(arguments);
  } catch (const Exception&) {
  }
  return 0;
}
