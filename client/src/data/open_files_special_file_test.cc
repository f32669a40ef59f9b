/*
 * Checks the table text of the open-files special file through its two static functions, so no
 * data service or clock is needed. One sample descriptor feeds the tests that need a row: it is
 * compared as a whole padded table, then changed one field at a time and compared cell by cell.
 * Mode names are checked on their own, by bit pattern and reader kind.
 */
#include "data/open_files_special_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/table_file_test_util.h"

namespace qar {
namespace {

using namespace std::chrono_literals;
using table_file_test::cellsOf;

// Every field distinct, so that two swapped columns change the text.
DataService::DescriptorInfo descriptor() {
  DataService::DescriptorInfo d;
  d.descriptor = 31;
  d.inode = 4007;
  d.path = "/dir/file";
  d.storageNodeGroup = "ssd";
  d.mode = 0x1;
  FileReaderInfo& r = d.readerInfo;
  r.kind = FileReaderInfo::kChunkserverReader;
  r.readBandwidth = 3 * 1024 * 1024 / 2;  // 1.5 MiB/s
  r.readWindow = 6;
  r.caching = true;
  r.readAhead = false;
  // 20 << 20 is 20971520 bytes, expected as "20 MiB" in the size column.
  r.fileLength = 20 << 20;
  r.streams = 2;
  r.readyBlocks = 17;
  // Not a whole number of milliseconds; the expected row keeps it as "2500 us".
  r.sinceLastCleanup = 2500us;
  r.prefetchOffset = 1 << 20;
  // 3 << 10 is 3072 bytes, expected as "3 KiB"; together with the offset of 1 MiB it covers two
  // different units.
  r.prefetchSize = 3 << 10;
  r.requestedBlocks = 5;
  return d;
}

TEST(OpenFilesSpecialFileTest, WithoutDescriptorsTheTextIsTheHeaderAndANewline) {
  // Two spaces follow each cell, the last one included, which is why the text ends in "path", two
  // spaces and the newline.
  EXPECT_EQ(OpenFilesSpecialFile::format({}),
            "descriptor  inode  mode  node-group  read-bandwidth  read-window  caching  read-ahead  size  streams  "
            "ready-blocks  last-cleanup  prf-offset  prf-size  req-blocks  path  \n");
}

TEST(OpenFilesSpecialFileTest, ARowShowsEveryColumnPadded) {
  // Widths follow the widest cell of a column: "20 MiB" stretches "size" from four characters to
  // six, and "/dir/file" stretches "path" to nine, so the header line changes along with the row.
  EXPECT_EQ(OpenFilesSpecialFile::format({descriptor()}),
            "descriptor  inode  mode  node-group  read-bandwidth  read-window  caching  read-ahead  size    streams  "
            "ready-blocks  last-cleanup  prf-offset  prf-size  req-blocks  path       \n"
            "31          4007   R     ssd           1.5 MiB/s     6            yes      no          20 MiB  2        "
            "17            2500 us       1 MiB       3 KiB     5           /dir/file  \n");
}

struct ModeCase {
  uint8_t mode;
  uint8_t readerKind;
  const char* text;
};

TEST(OpenFilesSpecialFileTest, ModeBitsByName) {
  // The patterns cover pairs, single bits and leftovers. 0x35 is 0x1 + 0x4 + 0x30, so the two
  // direct bits merge into "dio-RW"; 0x2A is 0x2 + 0x8 + 0x20; in 0x41 the bit 0x40 has no name
  // and stays as a number.
  const std::vector<ModeCase> cases{
      {0x3, FileReaderInfo::kChunkserverReader, "RW"},
      {0x35, FileReaderInfo::kChunkserverReader, "R|create|dio-RW"},
      {0x0, FileReaderInfo::kChunkserverReader, "0"},
      {0x41, FileReaderInfo::kChunkserverReader, "R|0x40"},
      {0x2A, FileReaderInfo::kChunkserverReader, "W|rnd|dio-W"},
      {0x14, FileReaderInfo::kChunkserverReader, "create|dio-R"},
      {0x1, FileReaderInfo::kObjectStoreReader, "S3|R"},
      {0x0, FileReaderInfo::kObjectStoreReader, "S3|0"},
  };
  for (const ModeCase& c : cases) {
    EXPECT_EQ(OpenFilesSpecialFile::modeText(c.mode, c.readerKind), c.text)
        << "mode 0x" << std::hex << int(c.mode) << " reader " << int(c.readerKind);
  }
}

// One deviation from the sample descriptor: the change to apply, the zero-based column it should
// show up in, and the cell expected there.
struct CellCase {
  const char* what;
  void (*change)(DataService::DescriptorInfo&);
  size_t column;
  const char* cell;
};

TEST(OpenFilesSpecialFileTest, ReaderFiguresAndTheirStandIns) {
  // The bandwidth figures sit at both ends of the format: 1000 bytes per second is about 0.001
  // MiB/s and rounds to 0.0, while 123456 << 20 needs more than the five reserved characters and
  // must not be cut.
  const std::vector<CellCase> cases{
      {"object-storage reader", [](auto& d) { d.readerInfo.kind = FileReaderInfo::kObjectStoreReader; }, 2, "S3|R"},
      {"unknown size", [](auto& d) { d.readerInfo.fileLength = 0; }, 8, "?"},
      {"requested blocks unknown", [](auto& d) { d.readerInfo.requestedBlocks = FileReaderInfo::kUnknownRequestedBlocks; },
       14, "-"},
      {"no requested blocks", [](auto& d) { d.readerInfo.requestedBlocks = 0; }, 14, "0"},
      {"bandwidth below a tenth", [](auto& d) { d.readerInfo.readBandwidth = 1000; }, 4, "0.0 MiB/s"},
      {"bandwidth wider than five", [](auto& d) { d.readerInfo.readBandwidth = uint64_t{123456} << 20; }, 4,
       "123456.0 MiB/s"},
      {"cleanup seconds ago", [](auto& d) { d.readerInfo.sinceLastCleanup = 3s; }, 11, "3 s"},
      {"caching off", [](auto& d) { d.readerInfo.caching = false; }, 6, "no"},
      {"read-ahead on", [](auto& d) { d.readerInfo.readAhead = true; }, 7, "yes"},
      {"prefetch offset zero", [](auto& d) { d.readerInfo.prefetchOffset = 0; }, 12, "0 KiB"},
  };
  for (const CellCase& c : cases) {
    // A fresh sample for each case, so that no change carries over into the next one.
    DataService::DescriptorInfo d = descriptor();
    c.change(d);
    const auto rows = cellsOf(OpenFilesSpecialFile::format({d}));
    // The header and one row. Both size checks must stop the test, since the lookup below would
    // otherwise index past the end.
    ASSERT_EQ(rows.size(), 2u) << c.what;
    ASSERT_EQ(rows[1].size(), 16u) << c.what;
    EXPECT_EQ(rows[1][c.column], c.cell) << c.what;
  }
}

// Right-aligned in five characters, one decimal.
TEST(OpenFilesSpecialFileTest, BandwidthKeepsItsWidth) {
  DataService::DescriptorInfo d = descriptor();
  d.readerInfo.readBandwidth = 0;
  // The raw text is searched because the cells from cellsOf come without their leading spaces.
  const std::string text = OpenFilesSpecialFile::format({d});
  EXPECT_NE(text.find("    0.0 MiB/s"), std::string::npos) << text;
}

}  // namespace
}  // namespace qar
