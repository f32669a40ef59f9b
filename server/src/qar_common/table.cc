/*
 * Keeps rows of cells and pads them only when rendering, from column widths that grow as rows are
 * completed. Widths never shrink, so a long cell added later also realigns the rows before it.
 */
#include "qar_common/table.h"

#include <algorithm>

namespace qar {

Table::Table(std::uint64_t minimumColumnWidth) : minimumColumnWidth_(minimumColumnWidth) {}

void Table::addCell(std::string cell) {
  if (!rowOpen_) {
    rows_.emplace_back();
    rowOpen_ = true;
  }
  rows_.back().push_back(std::move(cell));
}

void Table::completeRow() {
  // Needs an existing row; addRow provides one by adding at least one cell first.
  const auto& row = rows_.back();
  if (columnWidths_.size() < row.size()) {
    columnWidths_.resize(row.size(), minimumColumnWidth_);
  }
  for (std::size_t column = 0; column < row.size(); ++column) {
    columnWidths_[column] = std::max<std::uint64_t>(columnWidths_[column], row[column].size());
  }
  rowOpen_ = false;
}

std::string Table::getRow(std::size_t rowIndex, Align align) const {
  std::string text;
  const auto& row = rows_.at(rowIndex);
  for (std::size_t column = 0; column < row.size(); ++column) {
    const std::string& cell = row[column];
    // A row still open may have columns without a width yet, or cells longer than theirs. Both get
    // no padding, and the comparison keeps the unsigned subtraction from wrapping.
    const std::uint64_t width = column < columnWidths_.size() ? columnWidths_[column] : cell.size();
    const std::size_t padding = width > cell.size() ? width - cell.size() : 0;
    if (align == Align::kLeft) {
      text += cell;
      text.append(padding, ' ');
    } else {
      text.append(padding, ' ');
      text += cell;
    }
    text += "  ";
  }
  return text;
}

std::string Table::toString(const std::string& prefix, Align align) const {
  std::string text;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (i > 0) {
      text += '\n';
    }
    text += prefix;
    text += getRow(i, align);
  }
  return text;
}

}  // namespace qar
