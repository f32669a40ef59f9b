/*
 * Fills the bench's settings from a table of environment variables, each with a default and a help
 * text, and holds the one copy shared by the whole process.
 */
#include "metadata_mount/metadata_knobs.h"

#include <algorithm>

namespace qar::bench::metadata_mount {

MetadataKnobs MetadataKnobs::fromEnvironment(Knobs& table) {
  MetadataKnobs k;
  table.positive(k.turns, "QAR_BENCH_TURNS", 5, "alternating turns (at least 5)")
      .positive(k.files, "QAR_BENCH_FILES", 2000, "files created, stated and deleted in each turn")
      .positive(k.listed, "QAR_BENCH_LISTED", 10000, "entries of the directory listed with ls -l")
      .positive(k.stats, "QAR_BENCH_STATS", 5000, "uncached stats per turn of BM_StatThroughMounts")
      .text(k.baseline, "QAR_BASELINE_CLIENT", "", "another build's qar-client, timed in the same turns")
      .flag(k.sharedCluster, "QAR_BENCH_SHARED_CLUSTER", false,
            "1: the baseline mounts this build's cluster rather than one of its own")
      .flag(k.passthroughXattrs, "QAR_BENCH_PASSTHROUGH_XATTRS", false,
            "1: the reference is the passthrough build with extended attributes (like for like for ls -l)");
  // The lower bound is applied after parsing, so a setting of 3 turns runs 5 while 8 stays 8.
  k.turns = std::max<size_t>(5, k.turns);
  return k;
}

MetadataKnobs& MetadataKnobs::current() {
  // Until something is assigned through the returned reference, the counts here are 0.
  static MetadataKnobs knobs;
  return knobs;
}

}  // namespace qar::bench::metadata_mount
