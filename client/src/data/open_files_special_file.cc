/*
 * Renders the client's open descriptors as a text table. A read takes one snapshot from the data
 * service and passes it to the static formatter, which adds a header and one row per descriptor
 * and turns raw values into readable cells through the small helpers. The formatter touches no
 * member state, so it can run on hand-made rows without a data service.
 */
#include "data/open_files_special_file.h"

#include <cstdio>

#include "qar_common/core/data_amount.h"
#include "qar_common/core/duration.h"
#include "qar_common/core/string_utils.h"
#include "qar_common/table.h"

namespace qar {

namespace {

std::string yesNo(bool value) { return value ? "yes" : "no"; }

std::string bandwidthText(uint64_t bytesPerSecond) {
  char text[64];
  // Five characters is a minimum, not a limit: 1572864 bytes per second gives "  1.5 MiB/s", while
  // larger figures push the text wider. Even the largest 64-bit value fits the buffer.
  std::snprintf(text, sizeof(text), "%5.1f MiB/s", static_cast<double>(bytesPerSecond) / (1024.0 * 1024.0));
  return text;
}

std::string amountText(uint64_t bytes) { return dataAmountToString(DataAmount(bytes)); }

}  // namespace

OpenFilesSpecialFile::OpenFilesSpecialFile(DataService& dataService, const Clock& clock)
    : CachedReadSpecialFile(clock), dataService_(dataService) {}

std::string OpenFilesSpecialFile::modeText(uint8_t mode, uint8_t readerKind) {
  // Wider entries first, so that both bits of a pair show as one name.
  const std::string names = flagsToString<uint8_t>(mode, {{0x3, "RW"},
                                                          {0x1, "R"},
                                                          {0x2, "W"},
                                                          {0x4, "create"},
                                                          {0x8, "rnd"},
                                                          {0x30, "dio-RW"},
                                                          {0x10, "dio-R"},
                                                          {0x20, "dio-W"}});
  // The prefix goes before whatever the flags gave, so mode 0 from object storage reads "S3|0".
  return readerKind == FileReaderInfo::kObjectStoreReader ? "S3|" + names : names;
}

std::string OpenFilesSpecialFile::format(const std::vector<DataService::DescriptorInfo>& descriptors) {
  Table table(0);
  table.addRow("descriptor", "inode", "mode", "node-group", "read-bandwidth", "read-window", "caching", "read-ahead",
               "size", "streams", "ready-blocks", "last-cleanup", "prf-offset", "prf-size", "req-blocks", "path");
  for (const DataService::DescriptorInfo& d : descriptors) {
    const FileReaderInfo& r = d.readerInfo;
    // Made signed so that the reader's "unknown" value compares equal to -1 below and shows as
    // "-", while a real count of 0 still shows as "0".
    const auto requested = static_cast<int64_t>(r.requestedBlocks);
    // Cells are matched to headings by position alone, so a new column needs the same place here
    // and in the header row. A file length of 0 is shown as "?", not as a size.
    table.addRow(d.descriptor, d.inode, modeText(d.mode, r.kind), d.storageNodeGroup, bandwidthText(r.readBandwidth),
                 r.readWindow, yesNo(r.caching), yesNo(r.readAhead),
                 r.fileLength == 0 ? std::string("?") : amountText(r.fileLength), r.streams, r.readyBlocks,
                 durationToString(r.sinceLastCleanup, DurationFormat::kShort), amountText(r.prefetchOffset),
                 amountText(r.prefetchSize), requested == -1 ? std::string("-") : std::to_string(requested), d.path);
  }
  return table.toString("", Table::Align::kLeft) + "\n";
}

std::string OpenFilesSpecialFile::getDataString() { return format(dataService_.describeOpenFiles()); }

bool OpenFilesSpecialFile::showsOtherUsersActivity() const { return true; }

}  // namespace qar
