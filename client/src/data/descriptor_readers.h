// The file readers of new descriptors, and the services that readers share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "data/chunk_prefetch_service.h"
#include "data/data_environment.h"
#include "data/data_service.h"
#include "objectstore/object_storage_access.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/qar_file_attributes.h"
#include "read/file_reader.h"
#include "read/stripe_prefetch_service.h"

namespace qar {

// Gives each new descriptor its reader: one the chunk prefetch service prepared when the file's data
// is still what it was prepared for, otherwise a new one (the options' factory's, or one of the
// object store or of the chunkservers, after where the file's data lives).
//
// Owns the object-storage access, the stripe prefetch threads and the chunk prefetch service, which
// the readers it makes share; they stop when it goes, so it must outlive every reader. Any thread
// may call it. readerFor throws what the chunk prefetch service's check of a prepared reader and the
// readers' constructors throw. The client, the write cache, the environment and the clock must
// outlive it.
class DescriptorReaders {
 public:
  DescriptorReaders(MasterClient& client, WriteCache& writeCache, DataEnvironment& environment,
                    const DataService::Options& options);
  DescriptorReaders(const DescriptorReaders&) = delete;
  DescriptorReaders& operator=(const DescriptorReaders&) = delete;

  // The reader of a descriptor of the file opened with `mode`; `attributes` are the open's reply.
  std::shared_ptr<FileReader> readerFor(uint32_t inode, const std::string& path, uint8_t mode,
                                        const QarFileAttributes& attributes);
  ChunkPrefetchService& chunkPrefetch() { return chunkPrefetchService_; }

 private:
  MasterClient& client_;
  DataEnvironment& environment_;
  Clock& clock_;
  const std::chrono::microseconds preparedReaderWait_;
  const FileReaderQar::Options qarReader_;
  const FileReaderS3::Options s3Reader_;
  const std::function<std::shared_ptr<FileReader>(const std::string&, uint32_t, uint8_t, bool)> readerFactory_;
  ObjectStorageAccess objectStorageAccess_;
  StripePrefetchService stripePrefetchService_;
  // Last: it stops before what its prepared readers use goes.
  ChunkPrefetchService chunkPrefetchService_;
};

}  // namespace qar
