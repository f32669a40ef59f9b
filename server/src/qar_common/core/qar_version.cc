#include "qar_common/core/qar_version.h"

std::string QarVersion::toString() const {
  return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(micro_);
}
