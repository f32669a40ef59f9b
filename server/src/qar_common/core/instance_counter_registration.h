// How the file that owns a counted class makes its instance counter exist from start-up on.
#pragma once

#include <initializer_list>

#include "qar_common/core/usage_stats.h"

namespace qar {

// Creates each named instance counter ("objects." + the class's readable name, as StatsCountable
// counts it) at 0 if it is new, and returns true. The owner of counted classes calls it from a
// namespace-scope initialiser in its own .cc, so that the counters exist before main in every
// program that links that file, before any object is made, and the core names no class of the
// layers above it. Any thread; throws only std::bad_alloc.
inline bool registerInstanceCounters(std::initializer_list<const char*> names) {
  UsageStats& stats = UsageStats::getInstance();
  for (const char* name : names) stats.registerCounter(name);
  return true;
}

}  // namespace qar
