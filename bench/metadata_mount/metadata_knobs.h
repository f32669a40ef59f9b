// The knobs of metadata_mount_bench, read once from the environment at start (see --help).
#ifndef QAR_BENCH_METADATA_MOUNT_METADATA_KNOBS_H_
#define QAR_BENCH_METADATA_MOUNT_METADATA_KNOBS_H_

#include <cstddef>
#include <string>

#include "harness/knobs.h"

namespace qar::bench::metadata_mount {

struct MetadataKnobs {
  size_t turns = 0;                // alternating turns, at least 5
  size_t files = 0;                // files created, stated and deleted per turn
  size_t listed = 0;               // entries of the listed directory
  size_t stats = 0;                // uncached stats per turn (cached: ten times as many per thread)
  std::string baseline;            // another build's qar-client, timed in the same turns (empty: none)
  bool sharedCluster = false;      // the baseline on this build's cluster rather than one of its own
  bool passthroughXattrs = false;  // the reference built with extended attributes

  static MetadataKnobs fromEnvironment(Knobs& table);
  // The knobs the benchmarks read; parsed by main before they run.
  static MetadataKnobs& current();
};

}  // namespace qar::bench::metadata_mount

#endif  // QAR_BENCH_METADATA_MOUNT_METADATA_KNOBS_H_
