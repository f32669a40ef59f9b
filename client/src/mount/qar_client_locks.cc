// QarClient: BSD and POSIX range locks.
#include <sys/file.h>

#include "mount/qar_client.h"
#include "qar_common/core/exceptions.h"

namespace qar {

void QarClient::flock(uint64_t, int) { throw Exception("QarClient::flock: not yet"); }

void QarClient::lock(uint64_t, uint64_t, int, struct flock*) { throw Exception("QarClient::lock: not yet"); }

}  // namespace qar
