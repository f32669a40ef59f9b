// The one place that turns the configuration record into the options of the client's components.
#pragma once

#include "config/configuration.h"
#include "data/benchmark_service.h"
#include "data/chunk_prefetch_service.h"
#include "data/data_service.h"
#include "master/master_client.h"
#include "master/master_connection.h"
#include "master/master_login.h"
#include "metadata/metadata_service.h"
#include "mount/client_environment.h"
#include "mount/qar_services.h"
#include "mount/unix_configuration.h"
#include "objectstore/file_reader_s3.h"
#include "objectstore/object_storage_access.h"
#include "proxy/master_proxy.h"
#include "read/file_reader_qar.h"
#include "read/read_window.h"
#include "read/stripe_reader.h"
#include "write/chunk_writer.h"
#include "write/stripe_writer.h"
#include "write/write_cache_options.h"

namespace qar {

// Each function reads the fields of `configuration` that its component is built with and returns
// them as that component's options; nothing else in the client's components reads the record. The
// record's live-settable values (registration flags, read CRC checks) are handed on by address, so
// `configuration` must outlive what is built from the result. Any thread; throws nothing but
// std::bad_alloc.
ClientEnvironment::Options clientEnvironmentOptions(const Configuration& configuration);
MasterLogin::Options masterLoginOptions(const Configuration& configuration);
// The product's session timing on the real clock, and the record's master, login and start-up.
MasterConnection::Options masterConnectionOptions(const Configuration& configuration);
// Without chunkserver statistics: the services' assembly hands its own in.
MasterClient::Options masterClientOptions(const Configuration& configuration);
MetadataService::Options metadataServiceOptions(const Configuration& configuration);
// Also sized by the client's descriptor limit (RLIMIT_NOFILE) through masterProxyConnectionsFor.
MasterProxy::Options masterProxyOptions(const Configuration& configuration);
// The tool connections the master proxy may hold when the whole client has `descriptorLimit`
// descriptors: a quarter of them, between 4 and 64, so that other users' connections cannot take
// the descriptors the client's own chunkserver and master connections need.
size_t masterProxyConnectionsFor(uint64_t descriptorLimit);

// Every service's options from `configuration`, on the real clock.
QarServices::Options qarServicesOptions(const UnixConfiguration& configuration);

// The data layers' components (read, object store, write, file data service).
// Each reads the record once, keeps nothing of it and leaves what the record does not hold at the
// component's own default. Any thread; throws only std::bad_alloc.
StripeReader::Options stripeReaderOptions(const Configuration& configuration);
ReadWindowOptions readWindowOptions(const Configuration& configuration);
FileReaderQar::Options fileReaderQarOptions(const Configuration& configuration);
StripeWriter::Options stripeWriterOptions(const Configuration& configuration);
ChunkWriter::Options chunkWriterOptions(const Configuration& configuration);
WriteCacheOptions writeCacheOptions(const Configuration& configuration);
FileReaderS3::Options fileReaderS3Options(const Configuration& configuration);
ObjectStorageAccess::Options objectStorageAccessOptions(const Configuration& configuration);
ChunkPrefetchService::Options chunkPrefetchServiceOptions(const Configuration& configuration);
DataService::Options dataServiceOptions(const Configuration& configuration);
BenchmarkService::Options benchmarkServiceOptions(const Configuration& configuration);

}  // namespace qar
