/*
 * Builds the shared reading services once, then serves an open from the first source that yields a
 * reader: a prepared reader goes before the factory, and the factory before the built-in readers.
 */
#include "data/descriptor_readers.h"

namespace qar {

namespace {

constexpr uint64_t kObjectStorageFlag = 0x2;

}  // namespace

// Members are initialized in the order the header declares them, so the chunk prefetch service can
// be handed the object-storage access and the stripe service built just before it. `options.clock`
// is dereferenced here and must not be null.
DescriptorReaders::DescriptorReaders(MasterClient& client, WriteCache& writeCache, DataEnvironment& environment,
                                     const DataService::Options& options)
    : client_(client),
      environment_(environment),
      clock_(*options.clock),
      preparedReaderWait_(std::chrono::duration_cast<std::chrono::microseconds>(options.preparedReaderWait)),
      qarReader_(options.qarReader),
      s3Reader_(options.s3Reader),
      readerFactory_(options.readerFactory),
      objectStorageAccess_(client, options.objectStorage),
      stripePrefetchService_(options.stripePrefetchThreads, options.csHardReadTimeout, clock_),
      chunkPrefetchService_(client, objectStorageAccess_, writeCache, stripePrefetchService_,
                            environment.readResources(), environment.s3Clients(), options.chunkPrefetch, clock_) {}

std::shared_ptr<FileReader> DescriptorReaders::readerFor(uint32_t inode, const std::string& path, uint8_t mode,
                                                         const QarFileAttributes& attributes) {
  std::shared_ptr<FileReader> reader = chunkPrefetchService_.retrieveReader(inode, path, attributes,
                                                                            preparedReaderWait_);
  if (reader != nullptr) return reader;
  chunkPrefetchService_.disablePrefetch(path);
  // Only this bit decides: flags of 0x3 leave 0x2 and mean the object store, flags of 0x1 leave 0.
  // A factory, when set, is told the outcome and serves both kinds of file.
  const bool inObjectStorage = (attributes.flags & kObjectStorageFlag) != 0;
  if (readerFactory_) return readerFactory_(path, inode, mode, inObjectStorage);
  if (inObjectStorage) {
    return std::make_shared<FileReaderS3>(path, inode, mode, client_, objectStorageAccess_, environment_.s3Clients(),
                                          s3Reader_, clock_);
  }
  return std::make_shared<FileReaderQar>(path, inode, mode, client_, stripePrefetchService_, qarReader_,
                                         environment_.readResources(), clock_);
}

}  // namespace qar
