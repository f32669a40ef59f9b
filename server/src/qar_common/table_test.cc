/*
 * Compares rendered tables with exact strings, trailing blanks included, since padding and the two
 * blanks after each cell are part of the output.
 */
#include "qar_common/table.h"

#include <gtest/gtest.h>

namespace qar {

namespace {

TEST(TableTest, EmptyAndSingleRow) {
  Table table(6);
  EXPECT_EQ(table.toString("", Table::Align::kLeft), "");
  table.addRow("a");
  EXPECT_EQ(table.toString("", Table::Align::kLeft), "a       ");
  // The minimum width of 6 leaves five blanks before the one-byte cell; the sixth blank belongs to
  // the prefix.
  EXPECT_EQ(table.toString("> ", Table::Align::kRight), ">      a  ");
}

TEST(TableTest, ExampleOfNameAndValue) {
  Table table(6);
  table.addRow("Name", "Value").addRow("chunk-size", 65536);
  EXPECT_EQ(table.getRow(0, Table::Align::kLeft), "Name        Value   ");
  EXPECT_EQ(table.getRow(1, Table::Align::kLeft), "chunk-size  65536   ");
  EXPECT_EQ(table.toString("", Table::Align::kLeft), "Name        Value   \nchunk-size  65536   ");
  EXPECT_EQ(table.toString("", Table::Align::kRight), "      Name   Value  \nchunk-size   65536  ");
}

TEST(TableTest, RowsOfDifferentLengthsAndValueKinds) {
  Table table(6);
  table.addRow("a", "b");
  table.addRow(std::string("cc"), -12, uint32_t{4000000000u});  // a third column appears
  table.addRow("d");                                            // fewer cells, none added
  // The third column starts at 6 and grows to the number's 10 digits; rows without that cell get
  // no filler for it.
  EXPECT_EQ(table.toString("", Table::Align::kLeft),
            "a       b       \n"
            "cc      -12     4000000000  \n"
            "d       ");
}

TEST(TableTest, CellsAddedBeforeAreWidenedWithTheRow) {
  Table table(2);
  table.addCell("Inode");
  const char* owner = "owner";
  table.addRow(owner, "x");
  EXPECT_EQ(table.toString("", Table::Align::kLeft), "Inode  owner  x   ");
  // A row still open renders its cells whole, in the widths known so far.
  table.addCell("a-very-long-cell");
  EXPECT_EQ(table.getRow(1, Table::Align::kLeft), "a-very-long-cell  ");
  table.addRow(int64_t{1});
  // Completing the second row widened the first column to 16, so "Inode" in the older row now has
  // 11 blanks before it.
  EXPECT_EQ(table.getRow(0, Table::Align::kRight), "           Inode  owner   x  ");
}

TEST(TableTest, WidthsCountBytes) {
  Table table(1);
  table.addRow("\xC3\xA9\xC3\xA9").addRow("x");
  // The first cell is two characters but four bytes, so "x" gets three blanks of padding and the
  // two that follow each cell.
  EXPECT_EQ(table.getRow(1, Table::Align::kLeft), "x     ");
  EXPECT_THROW(table.getRow(2, Table::Align::kLeft), std::out_of_range);
}

}  // namespace

}  // namespace qar
