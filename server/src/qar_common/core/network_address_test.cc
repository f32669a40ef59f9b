/*
 * Tests NetworkAddress through its text form, its six-byte wire form and its ordering, and also
 * the label check isMediaLabelValid. Texts that must fail go through refusalOf, which turns the
 * exception into its message, so one table can pair each text with the failure expected for it.
 */
#include "qar_common/core/network_address.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "qar_common/core/media_label.h"
#include "qar_common/core/wire_test_util.h"

namespace qar {

namespace {

// Returns the refusal message, or "<accepted>" when the text parses, so a wrongly accepted text
// shows up as a mismatch in the caller's comparison.
std::string refusalOf(const std::string& text) {
  try {
    NetworkAddress::fromString(text);
  } catch (const InvalidArgumentException& e) {
    EXPECT_EQ(e.status(), QarStatus::kIoError);
    return e.what();
  }
  return "<accepted>";
}

}  // namespace

TEST(NetworkAddressTest, ParsesAndPrints) {
  const NetworkAddress a = NetworkAddress::fromString("192.168.1.2");
  EXPECT_EQ(a.ip, 0xc0a80102u);
  EXPECT_EQ(a.port, 0);
  EXPECT_EQ(a.toString(), "192.168.1.2");
  for (const char* text : {"192.168.1.2:9422", "0.0.0.0", "255.255.255.255:65535", "10.0.0.5:1"}) {
    EXPECT_EQ(NetworkAddress::fromString(text).toString(':'), text);
  }
  // A given port of 0 equals no port, so it is not printed; this text cannot round-trip and is
  // kept out of the loop above.
  EXPECT_EQ(NetworkAddress::fromString("1.2.3.4:0").toString(), "1.2.3.4");
  EXPECT_EQ(NetworkAddress(0x0a000005, 9422).toString('/'), "10.0.0.5/9422");
}

TEST(NetworkAddressTest, RefusesMalformedTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Expected 4 octets"},
      {":80", "Expected 4 octets"},
      {"1.2.3", "Expected 4 octets"},
      {"1.2.3.4.5", "Invalid address specification"},
      {"256.1.1.1", "Invalid address specification"},
      {"01.2.3.4", "Invalid address specification"},
      {"-1.2.3.4", "Invalid address specification"},
      {"+1.2.3.4", "Invalid address specification"},
      {" 1.2.3.4", "Invalid address specification"},
      {"1..2.3", "Invalid address specification"},
      {"1.2.3.4 ", "Invalid address specification"},
      {"1.2.3.4:", "Invalid port specification"},
      {"1.2.3.4:65536", "Invalid port specification"},
      {"1.2.3.4:5:6", "Invalid port specification"},
      {"1.2.3.4:08", "Invalid port specification"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(refusalOf(text), message) << "'" << text << "'";
  }
}

TEST(NetworkAddressTest, WireFormAndOrder) {
  const NetworkAddress a(0x0a000005, 9422);
  wire_test::Bytes bytes(serializedSize(a));
  uint8_t* cursor = bytes.data();
  serialize(&cursor, a);
  // 9422 is 0x24ce, high byte first.
  EXPECT_EQ(bytes, (wire_test::Bytes{10, 0, 0, 5, 0x24, 0xce}));
  NetworkAddress read;
  EXPECT_EQ(deserialize(bytes, read), 0u);
  EXPECT_EQ(read, a);
  // Five bytes hold the ip but just one of the port's two.
  EXPECT_EQ(wire_test::failureOf([&] { NetworkAddress n; deserialize(wire_test::Bytes(5), n); }),
            "can't deserialize, unexpected end of buffer");

  std::vector<NetworkAddress> addresses = {NetworkAddress::fromString("10.0.0.2:1"),
                                           NetworkAddress::fromString("10.0.0.1:9"),
                                           NetworkAddress::fromString("10.0.0.1:2")};
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses[0].toString(), "10.0.0.1:2");
  EXPECT_EQ(addresses[1].toString(), "10.0.0.1:9");
  EXPECT_EQ(addresses[2].toString(), "10.0.0.2:1");
}

TEST(MediaLabelTest, WellFormedLabels) {
  EXPECT_EQ(kMediaLabelWildcard, "_");
  for (const std::string& label : {kMediaLabelWildcard, std::string("a"), std::string("a_1"), std::string("_1"),
                                   std::string(32, 'z'), std::string("Ssd_2")}) {
    EXPECT_TRUE(isMediaLabelValid(label)) << label;
  }
  // The length limit lies between 32 and 33 characters, and a digit is refused at the start though
  // "a_1" passes.
  for (const std::string& label : {std::string(), std::string(33, 'z'), std::string("1a"), std::string("a-b"),
                                   std::string("a b"), std::string("a\xc3\xa9")}) {
    EXPECT_FALSE(isMediaLabelValid(label)) << label;
  }
}

}  // namespace qar
