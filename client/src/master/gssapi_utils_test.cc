#include "master/gssapi_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

// A scripted stand-in for gss_display_status: the texts handed out for the major status in turn
// (an empty optional text stands for a failing call), then the one for the minor status.
struct DisplayScript {
  std::vector<const char*> majorTexts;  // nullptr: the call fails
  const char* minorText = nullptr;      // nullptr: the call fails
  bool neverEndContext = false;
  int majorCalls = 0;
  int minorCalls = 0;
};
DisplayScript* gScript = nullptr;

OM_uint32 scriptedDisplay(OM_uint32* minorStatus, OM_uint32 /*statusValue*/, int statusType,
                          gss_OID /*mechanism*/, OM_uint32* messageContext,
                          gss_buffer_t statusString) {
  *minorStatus = 0;
  const char* text = nullptr;
  if (statusType == GSS_C_GSS_CODE) {
    size_t index = gScript->majorCalls++;
    if (gScript->neverEndContext) {
      text = "again";
      *messageContext = 1;
    } else {
      text = index < gScript->majorTexts.size() ? gScript->majorTexts[index] : nullptr;
      *messageContext = index + 1 < gScript->majorTexts.size() ? index + 1 : 0;
    }
  } else {
    gScript->minorCalls++;
    text = gScript->minorText;
  }
  if (text == nullptr) {
    // The library leaves a buffer behind even when it fails; the formatter must release it.
    statusString->value = ::strdup("left over");
    statusString->length = 9;
    return GSS_S_FAILURE;
  }
  statusString->value = ::strdup(text);
  statusString->length = std::strlen(text);
  return GSS_S_COMPLETE;
}

std::string formatWith(DisplayScript& script) {
  gScript = &script;
  std::string text = gssapiError(GSS_S_FAILURE, 7, &scriptedDisplay);
  gScript = nullptr;
  return text;
}

TEST(GssapiErrorTest, EveryMajorMessageIsFollowedBySeparatorThenTheMinorMessage) {
  struct Case {
    std::vector<const char*> majorTexts;
    const char* minorText;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"Unspecified GSS failure"}, "No credentials cache found", "Unspecified GSS failure: No credentials cache found"},
      {{"first", "second", "third"}, "minor", "first: second: third: minor"},
      // A failing call ends the major messages without adding to the text.
      {{"first", nullptr, "never reached"}, "minor", "first: minor"},
      {{nullptr}, "minor", "minor"},
      {{"only"}, nullptr, "only: "},
  };
  for (const Case& c : cases) {
    DisplayScript script;
    script.majorTexts = c.majorTexts;
    script.minorText = c.minorText;
    EXPECT_EQ(formatWith(script), c.expected);
    EXPECT_EQ(script.minorCalls, 1);
  }
}

TEST(GssapiErrorTest, MessageContextThatNeverEndsDoesNotHang) {
  DisplayScript script;
  script.neverEndContext = true;
  script.minorText = "minor";
  std::string text = formatWith(script);
  // Cut off after 64 messages, each one kept.
  EXPECT_EQ(script.majorCalls, 64);
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += "again: ";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_EQ(text.substr(expected.size()), "minor");
}

TEST(GssapiErrorTest, RealLibraryTextsForKnownStatuses) {
  EXPECT_EQ(gssapiError(GSS_S_BAD_NAME, 0).rfind("An invalid name was supplied: ", 0), 0u)
      << gssapiError(GSS_S_BAD_NAME, 0);
}

TEST(GssapiServerNameTest, HostBasedServiceNameOfTheMaster) {
  GSSAPINameHolder name = gssapiServerName("testmaster");
  ASSERT_TRUE(name);
  ASSERT_NE(*name, GSS_C_NO_NAME);
  OM_uint32 minor = 0;
  gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
  gss_OID type = GSS_C_NO_OID;
  ASSERT_EQ(gss_display_name(&minor, *name, &text, &type), GSS_S_COMPLETE);
  EXPECT_EQ(std::string(static_cast<const char*>(text.value), text.length), "qar@testmaster");
  EXPECT_TRUE(type != GSS_C_NO_OID && type->length == GSS_C_NT_HOSTBASED_SERVICE->length &&
              std::memcmp(type->elements, GSS_C_NT_HOSTBASED_SERVICE->elements, type->length) == 0);
  gss_release_buffer(&minor, &text);
}

}  // namespace

}  // namespace qar
