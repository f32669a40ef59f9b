// The options of the data layers' components (read, object store, write, file data service), as the
// configuration record gives them.
#pragma once

#include "config/configuration.h"
#include "data/benchmark_service.h"
#include "data/chunk_prefetch_service.h"
#include "data/data_service.h"
#include "objectstore/file_reader_s3.h"
#include "objectstore/object_storage_access.h"
#include "read/file_reader_qar.h"
#include "read/read_window.h"
#include "read/stripe_reader.h"
#include "write/chunk_writer.h"
#include "write/stripe_writer.h"
#include "write/write_cache_options.h"

namespace qar {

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
