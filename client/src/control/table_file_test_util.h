// Reading the tables of the control files back cell by cell (test code only).
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace qar {
namespace table_file_test {

// The rows of a table text; each row's cells are separated by runs of two or more blanks (cells
// themselves hold at most single blanks), padding dropped.
inline std::vector<std::vector<std::string>> cellsOf(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    size_t position = 0;
    while (position < line.size()) {
      size_t end = line.find("  ", position);
      if (end == std::string::npos) end = line.size();
      cells.push_back(line.substr(position, end - position));
      position = line.find_first_not_of(' ', end);
      if (position == std::string::npos) break;
    }
    rows.push_back(cells);
  }
  return rows;
}

}  // namespace table_file_test
}  // namespace qar
