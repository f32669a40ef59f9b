// Preloaded by scripts/run-sanitizers.sh into every process of the run. GCC links UBSan as a
// library of its own beside ASan, and that copy ignores log_path (its common flags are left to
// ASan's copy), so a daemon's reports would go to a standard error nobody reads: this points UBSan's
// reports to $QAR_UBSAN_LOG_PATH.<pid>. Processes without UBSan (the test servers in Python, the
// KDC) are left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

__attribute__((constructor)) static void setUbsanReportPath(void) {
  const char* path = getenv("QAR_UBSAN_LOG_PATH");
  if (path == NULL) return;
  void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (ubsan == NULL) return;
  void (*setReportPath)(const char*) = (void (*)(const char*))dlsym(ubsan, "__sanitizer_set_report_path");
  if (setReportPath != NULL) setReportPath(path);
  dlclose(ubsan);
}
