/*
 * Logs a failed check under the bare file name, src/a.cc becoming a.cc and a slashless path
 * staying whole, then ends the process.
 */
#include "qar_common/core/massert.h"

#include <cstdlib>
#include <cstring>

#include "qar_common/core/logging.h"

namespace qar {

void qarAssertionFailed(const char* file, int line, const char* condition) {
  const char* slash = std::strrchr(file, '/');
  const char* baseName = slash != nullptr ? slash + 1 : file;
  QAR_LOG_CRITICAL << baseName << ":" << line << " assertion failed: " << condition;
  std::abort();
}

}  // namespace qar
