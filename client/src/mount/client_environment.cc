/*
 * Wires one client's shared resources together from its options.
 */
#include "mount/client_environment.h"

#include "qar_common/core/usage_stats.h"

namespace qar {

// Members are built in declaration order: socketOptions_ stores pointers to histograms_ and
// aprMemory_, and chunkservers_ takes both socketOptions_ and histograms_, so it comes last and is
// destroyed first.
ClientEnvironment::ClientEnvironment(const Options& options, Clock& clock)
    : clock_(clock),
      histograms_(options.histogramBucketWidth, options.histogramBucketCount, UsageStats::getInstance()),
      socketOptions_{
          .bufferSize = options.socketBufferSize, .connectHistogram = &histograms_.connect, .memory = &aprMemory_},
      chunkservers_(ChunkserverConnections::Options{.socket = socketOptions_,
                                                    .extraConnectionsPerSecond = options.extraConnectionsPerSecond,
                                                    .extraConnectionsBurst = options.extraConnectionsBurst},
                    histograms_, clock) {}

}  // namespace qar
