// Feeds arbitrary bodies to the readers of the fourteen tool requests, the way the master proxy
// reads what a tool sends: the first input byte picks the request, the rest is its data after the
// version. A reader may refuse only with IncorrectDeserializationException (its enumeration
// subclasses included); a request that reads must go through its writer back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/tool_messages.h"

using namespace qar;
using fuzz::RoundTrip;

namespace {

using Reader = void (*)(const uint8_t*, size_t);

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      RoundTrip<tltocl::snapshot>::ofData,
      RoundTrip<tltocl::exchangeData>::ofData,
      RoundTrip<tltocl::listLocks>::ofData,
      RoundTrip<tltocl::listOpenFiles>::ofData,
      RoundTrip<tltocl::openFile>::ofData,
      RoundTrip<tltocl::subtreeSetSpecialIds>::ofData,
      RoundTrip<tltocl::subtreeGetSpecialIds>::ofData,
      RoundTrip<tltocl::setPermissions>::ofData,
      RoundTrip<tltocl::createObjectStorageLink>::ofData,
      RoundTrip<tltocl::getObjectStorageLink>::ofData,
      RoundTrip<tltocl::deleteObjectStorageLink>::ofData,
      RoundTrip<tltocl::findObjectStorageLinks>::ofData,
      RoundTrip<tltocl::subtreeSetFlags>::ofData,
      RoundTrip<tltocl::subtreeGetFlags>::ofData,
  };
  return all;
}

// A valid request's data after the version, with the reader's index in front.
std::vector<uint8_t> seed(uint8_t index, const NetworkPacket& packet) {
  std::vector<uint8_t> bytes{index};
  bytes.insert(bytes.end(), packet.bytes().begin() + PacketHeader::kSize + 4, packet.bytes().end());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const OperationContext context{1000, 100, 42};
  const std::string path = "/dir/file";
  SetPermissionsRequest request;
  request.changed.push_back(ChangedPermissionEntry{1, static_cast<PermissionType>(2), 3, 4});
  request.removed.push_back(RemovedPermissionEntry{5, static_cast<PermissionType>(6), 7});
  fuzz::writeSeeds({
      seed(0, tltocl::snapshot::build(/*destination=*/path, /*source=*/std::string("/src"), context,
                                      /*overwrite=*/true)),
      seed(1, tltocl::exchangeData::build(/*first=*/path, /*second=*/std::string("/other"), context)),
      seed(2, tltocl::listLocks::build(context, path)),
      seed(3, tltocl::listOpenFiles::build(context, path)),
      seed(4, tltocl::openFile::build(context, path, /*flags=*/uint8_t{3}, SharingInfo{1, 6})),
      seed(5, tltocl::subtreeSetSpecialIds::build(context, path, /*value=*/uint32_t{7}, SpecialIdRole{},
                                                  std::vector<uint32_t>{1, 2})),
      seed(6, tltocl::subtreeGetSpecialIds::build(context, path, /*value=*/uint32_t{7}, SpecialIdRole{})),
      seed(7, tltocl::setPermissions::build(path, context, std::vector<uint32_t>{20}, request)),
      seed(8, tltocl::createObjectStorageLink::build(context, path, /*value=*/uint64_t{9},
                                                     ObjectStorageLink::AmazonS3Metadata({"a", "b", "c", "d", "e"}))),
      seed(9, tltocl::getObjectStorageLink::build(context, path)),
      seed(10, tltocl::deleteObjectStorageLink::build(context, path, /*value=*/uint64_t{9})),
      seed(11, tltocl::findObjectStorageLinks::build(context, path, /*value=*/uint64_t{9},
                                                     std::map<std::string, std::string>{{"k", "v"}})),
      seed(12, tltocl::subtreeSetFlags::build(context, path, /*first=*/uint64_t{1}, /*second=*/uint64_t{2})),
      seed(13, tltocl::subtreeGetFlags::build(context, path)),
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::readWithPickedReader(readers(), data, size);
}
