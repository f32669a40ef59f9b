// "/.-locks": the file locks this client holds or waits for, as a table.
#pragma once

#include <string>
#include <vector>

#include "control/special_file.h"
#include "data/data_service.h"
#include "qar_common/core/clock.h"

namespace qar {

// Columns "Inode", "PID", "Mode", "Range/Flock", "Status", "Requested time", "Acquired time", "Path";
// one row per lock the data service lists, in its order. Times are the process's local time to the
// millisecond (truncated); a whole-file lock shows "FLOCK", a range to the end of the file "EOF".
//
// Refers to the data service, which must outlive it; owns only its cached text. Any thread may call
// it; the rows are copies the service made under its own locks. Writes fail with
// kOperationNotSupported; producing the text passes the service's failures on.
class LocksSpecialFile : public CachedReadSpecialFile {
 public:
  explicit LocksSpecialFile(DataService& dataService, const Clock& clock = realClock());

  // The file's text for these rows: the header, the rows, then "\n".
  static std::string format(const std::vector<LocksSpecialFileEntry>& entries);
  // "YYYY-MM-DD hh:mm:ss.mmm" in the process's local time.
  static std::string formatTime(const LockTime& time);

 protected:
  std::string getDataString() override;
  // True: its rows name every local user's locked files and processes.
  bool showsOtherUsersActivity() const override;

 private:
  DataService& dataService_;
};

}  // namespace qar
