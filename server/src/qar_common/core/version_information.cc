/*
 * Builds the version texts from the protocol version and the build's constants; both texts take
 * their tag from the build date through dateTagOf.
 */
#include "qar_common/core/version_information.h"

#include "qar_build_info.h"
#include "qar_common/core/qar_version.h"

namespace qar {

std::string dateTagOf(const std::string& buildDate) {
  // Nineteen characters cover "YYYY-MM-DD hh:mm:ss" and drop the zone.
  std::string tag = buildDate.substr(0, 19);
  // These are the places of the two dashes and two colons. The size check keeps short texts in
  // range: "2021-03" has only position 4.
  for (size_t position : {4, 7, 13, 16}) {
    if (position < tag.size()) {
      tag[position] = '_';
    }
  }
  if (tag.size() > 10) {
    tag[10] = '-';
  }
  return tag;
}

std::string getDateTag() { return dateTagOf(QAR_BUILD_DATE); }

std::string getVersionInformation() {
  return std::string("QAR_CLIENT_PROTOCOL = ") + kImplementedProtocolVersion.toString() + "\n" +
         "QAR_CLIENT_PLATFORM = " + QAR_BUILD_PLATFORM + "\n" +
         "QAR_CLIENT_BUILD = " + QAR_BUILD_TYPE + "\n" +
         "QAR_CLIENT_HASH  = " + QAR_BUILD_REVISION + "\n" +
         "QAR_CLIENT_TAG = " + getDateTag() + "\n" +
         "QAR_CLIENT_DATE = " + QAR_BUILD_DATE + "\n";
}

std::string getShortVersionInformation() {
  return std::string("PLATFORM=") + QAR_BUILD_PLATFORM +
         ", PROTOCOL=" + kImplementedProtocolVersion.toString() + ", HASH=" + QAR_BUILD_REVISION +
         ", DATE=" + getDateTag();
}

}  // namespace qar
