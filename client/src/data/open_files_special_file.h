// "/.-open-files": this client's open descriptors and the state of their readers, as a table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/special_file.h"
#include "data/data_service.h"
#include "qar_common/core/clock.h"

namespace qar {

// Columns "descriptor", "inode", "mode", "node-group", "read-bandwidth", "read-window", "caching",
// "read-ahead", "size", "streams", "ready-blocks", "last-cleanup", "prf-offset", "prf-size",
// "req-blocks", "path"; one row per descriptor the data service describes, in its order.
//
// Refers to the data service, which must outlive it; owns only its cached text. Any thread may call
// it; the rows are copies the service made under its descriptor mutex. Writes fail with
// kOperationNotSupported; producing the text throws only std::bad_alloc.
class OpenFilesSpecialFile : public CachedReadSpecialFile {
 public:
  explicit OpenFilesSpecialFile(DataService& dataService, const Clock& clock = realClock());

  // The file's text for these rows: the header, the rows, then "\n".
  static std::string format(const std::vector<DataService::DescriptorInfo>& descriptors);
  // The open-mode bits by name ("RW", "R|create|dio-RW", "R|0x40", "0"), behind "S3|" for a
  // descriptor read from object storage.
  static std::string modeText(uint8_t mode, uint8_t readerKind);

 protected:
  std::string getDataString() override;
  // True: its rows name every local user's open files.
  bool showsOtherUsersActivity() const override;

 private:
  DataService& dataService_;
};

}  // namespace qar
