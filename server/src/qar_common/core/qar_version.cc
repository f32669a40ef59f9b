/*
 * Builds dotted decimal text; std::to_string widens the 8-bit parts, so they print as digits, not
 * characters.
 */
#include "qar_common/core/qar_version.h"

namespace qar {

std::string QarVersion::toString() const {
  return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(micro_);
}

}  // namespace qar
