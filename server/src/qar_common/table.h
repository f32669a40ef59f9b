#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "qar_common/core/string_utils.h"

namespace qar {

// Table collects rows of text cells and renders them with every cell padded to its column's
// width (the lists shown by the control files). It owns the cells. Not thread-safe: one thread
// builds and renders a table. Throws only std::bad_alloc, and std::out_of_range from getRow for a
// row that does not exist.
class Table {
 public:
  enum class Align { kLeft = 0,
                     kRight = 1 };

  // Columns start this wide when a completed row first has a cell in them.
  explicit Table(std::uint64_t minimumColumnWidth);

  // Adds a cell to the open row (opening one if none is); column widths are left alone until the
  // row is completed by addRow.
  void addCell(std::string cell);

  // Adds the values as cells to the open row (or a new one) and completes it, widening the
  // columns. Strings and C strings go in as they are, integers in decimal.
  template <typename... Values>
  Table& addRow(const Values&... values) {
    static_assert(sizeof...(Values) > 0, "a row is completed by at least one value");
    (addCell(cellText(values)), ...);
    completeRow();
    return *this;
  }

  // One row: every cell padded to its column's width, each followed by two blanks.
  std::string getRow(std::size_t rowIndex, Align align) const;

  // Every row preceded by the prefix, rows separated by "\n", no newline after the last.
  std::string toString(const std::string& prefix, Align align) const;

 private:
  template <typename T>
  static std::string cellText(const T& value) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      return std::to_string(value);
    } else {
      return ::qar::toString(value);
    }
  }

  void completeRow();

  std::uint64_t minimumColumnWidth_;
  bool rowOpen_ = false;
  std::vector<std::uint64_t> columnWidths_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace qar
