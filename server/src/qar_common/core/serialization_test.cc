/*
 * Pins the wire format byte by byte and checks that malformed input is refused with the expected
 * message. Tests build bytes with writeFields or spell them out by hand, read them back with
 * deserialize, and compare the value, the returned count of unread bytes, or the text that
 * failureOf hands back. Small sample records and an enumeration stand in for real packet contents.
 * The tests share no state, so each can run alone.
 */
#include "qar_common/core/serialization.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "qar_common/core/pramm_string.h"
#include "qar_common/core/pramm_vector.h"
#include "qar_common/core/wire_test_util.h"

namespace qar {

namespace {

using wire_test::Bytes;
using wire_test::failureOf;

// Writes the fields back to back (no header), as a record's bytes would stand inside a packet.
template <class... T>
Bytes writeFields(const T&... fields) {
  // The fold starts from 0u, so an empty argument list gives an empty buffer. The parentheses pick
  // the size constructor; braces would make a one-byte list.
  Bytes bytes((0u + ... + serializedSize(fields)));
  // serialize moves this pointer past what it wrote, and the comma fold runs left to right, so
  // fields land in argument order.
  uint8_t* destination = bytes.data();
  (serialize(&destination, fields), ...);
  // Ending anywhere else means serializedSize and serialize disagree about some field.
  EXPECT_EQ(destination, bytes.data() + bytes.size());
  return bytes;
}

// One byte on the wire, with values 0 to 2; the reader declared below is given 3 as its count.
enum class TestMode : uint8_t { kA,
                                kB,
                                kC };

// Varies in size: two bytes for the number, then the string's length word, characters and
// terminator, so {1, "x"} takes 2 + 4 + 2 = 8 bytes.
struct Inner {
  uint16_t a = 0;
  std::string b;
  QAR_SERIALIZABLE_FIELDS(a, b)
  bool operator==(const Inner&) const = default;
};

struct Outer {
  uint64_t id = 0;
  bool flag = false;
  TestMode mode = TestMode::kA;
  std::vector<Inner> inners;
  std::map<std::string, std::vector<uint32_t>> table;
  std::pair<int32_t, QarVersion> pair;
  // Writes no bytes, which is why operator== below leaves it out: there is nothing to bring back.
  PacketVersionTag<3> tag;
  QAR_SERIALIZABLE_FIELDS(id, flag, mode, inners, table, pair, tag)
  bool operator==(const Outer& o) const {
    return id == o.id && flag == o.flag && mode == o.mode && inners == o.inners && table == o.table &&
           pair == o.pair;
  }
};

}  // namespace

// Accepts bytes 0 to 2 and throws the named exception from 3 upwards. A further enumerator in
// TestMode needs a larger count here.
QAR_DECLARE_ENUM_READER(TestMode, 3, SugidClearModeOutOfRangeException)

TEST(SerializationTest, GoldenBytesOfFieldTypes) {
  // The length word counts the terminator, so "abc" travels as 4 and the empty string as 1.
  EXPECT_EQ(writeFields(std::string("abc")), (Bytes{0, 0, 0, 4, 0x61, 0x62, 0x63, 0}));
  EXPECT_EQ(writeFields(std::string()), (Bytes{0, 0, 0, 1, 0}));
  EXPECT_EQ(writeFields(QarVersion(2, 9, 10)), (Bytes{0x00, 0x02, 0x09, 0x0a}));
  // Every byte differs, so a swapped byte order or field order shows up at once.
  EXPECT_EQ(writeFields(uint16_t{0x0102}, uint32_t{0x03040506}, uint64_t{0x0708090a0b0c0d0eULL}),
            (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(writeFields(int32_t{-2}), (Bytes{0xff, 0xff, 0xff, 0xfe}));
  EXPECT_EQ(writeFields(true, false, TestMode::kC, QarStatus::kNameTooLong), (Bytes{1, 0, 2, 53}));
  // The prefix counts elements, not bytes: 2 here, although four bytes follow.
  EXPECT_EQ(writeFields(std::vector<uint16_t>{1, 2}), (Bytes{0, 0, 0, 2, 0, 1, 0, 2}));
  // Maps are written in ascending key order.
  EXPECT_EQ(writeFields(std::map<uint8_t, uint8_t>{{9, 1}, {3, 2}}), (Bytes{0, 0, 0, 2, 3, 2, 9, 1}));
  // These strings carry no terminator and their length does not count one. The template argument
  // sets the width of the length: one byte, then four.
  EXPECT_EQ(writeFields(PrammString<uint8_t>("ab"), PrammString<uint32_t>("c")),
            (Bytes{2, 'a', 'b', 0, 0, 0, 1, 'c'}));
  EXPECT_EQ(writeFields(PacketVersionTag<7>()), Bytes{});
}

TEST(SerializationTest, PacketWriterMatchesHandWrittenRequest) {
  Bytes buffer;
  // The header's length covers what follows the header: three u32 make 12. Type 4600 is 0x11f8,
  // and the placeholder occupies the message id's word.
  serialize(buffer, PacketHeader(4600, 12), uint32_t{0}, kMessageIdPlaceholder, uint32_t{5});
  EXPECT_EQ(buffer, (Bytes{0x00, 0x00, 0x11, 0xf8, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0xde, 0xad,
                           0x70, 0xad, 0x00, 0x00, 0x00, 0x05}));
}

TEST(SerializationDeathTest, PacketWriterRefusesWrongLengthAndNonEmptyBuffer) {
  Bytes buffer;
  // The header promises 8 bytes while three u32 give 12.
  EXPECT_DEATH(serialize(buffer, PacketHeader(4600, 8), uint32_t{0}, uint32_t{1}, uint32_t{5}),
               "header.length == dataLength");
  Bytes used{1};
  // The header agrees with its empty data here, so only the byte already in the buffer can cause
  // the abort.
  EXPECT_DEATH(serialize(used, PacketHeader(0, 0)), "buffer.empty\\(\\)");
}

TEST(SerializationTest, RecordWithNestedContainersRoundTrips) {
  Outer in;
  in.id = 0x1122334455667788ULL;
  in.flag = true;
  in.mode = TestMode::kB;
  // The explicit length 3 keeps the inner zero; built from the literal alone, the string would
  // stop at "a".
  in.inners = {{1, "x"}, {2, std::string("a\0b", 3)}};
  in.table = {{"k1", {1, 2, 3}}, {"", {}}};
  in.pair = {-7, QarVersion(5, 13, 1)};
  const Bytes bytes = writeFields(in);
  ASSERT_EQ(bytes.size(), serializedSize(in));

  Outer out;
  // Zero unread bytes shows that the reader used up exactly what the writer produced.
  EXPECT_EQ(deserialize(bytes.data(), bytes.size(), out), 0u);
  EXPECT_EQ(out, in);

  // Every cut of the bytes is refused, never read past.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    Outer partial;
    // A string cut in its middle must give this message as well, so its length has to be compared
    // with the remaining bytes before its terminator is looked at.
    EXPECT_EQ(failureOf([&] { deserialize(bytes.data(), cut, partial); }),
              "can't deserialize, unexpected end of buffer")
        << "cut at " << cut;
  }
}

TEST(SerializationTest, ReadersRefuseMalformedFields) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string expected;
    // Hides the field type, so readers of different types fit in one table.
    std::function<void(const Bytes&)> read;
  };
  auto readString = [](const Bytes& b) { std::string s; deserialize(b, s); };
  auto readVector = [](const Bytes& b) { std::vector<uint32_t> v; deserialize(b, v); };
  auto readStringVector = [](const Bytes& b) { std::vector<std::string> v; deserialize(b, v); };
  auto readMap = [](const Bytes& b) { std::map<uint32_t, uint32_t> m; deserialize(b, m); };
  auto readBool = [](const Bytes& b) { bool v; deserialize(b, v); };
  auto readU32 = [](const Bytes& b) { uint32_t v; deserialize(b, v); };
  auto readShortPramm = [](const Bytes& b) { PrammString<uint8_t> s; deserialize(b, s); };
  auto readLongPramm = [](const Bytes& b) { PrammString<uint32_t> s; deserialize(b, s); };
  // The word 0x000f4240 is 1,000,000, the largest accepted count, and 0x000f4241 is one more. Rows
  // above the cap carry no payload yet expect the cap's message, so the cap must be tested before
  // the remaining bytes. Rows at the cap pass that test and fail on the bytes instead.
  const std::vector<Case> cases = {
      {"u32 cut short", {0, 0, 0}, "can't deserialize, unexpected end of buffer", readU32},
      {"string length 0", {0, 0, 0, 0, 'x'}, "can't deserialize not null-terminated string", readString},
      {"string without terminator", {0, 0, 0, 2, 'a', 'b'}, "can't deserialize not null-terminated string", readString},
      {"string longer than bytes", {0, 0, 0, 5, 'a', 0}, "can't deserialize, unexpected end of buffer", readString},
      {"string above cap", {0x00, 0x0f, 0x42, 0x41}, "can't deserialize, untrustworthy string size", readString},
      {"vector above cap", {0x00, 0x0f, 0x42, 0x41}, "can't deserialize, untrustworthy vector size", readVector},
      {"vector cut short", {0, 0, 0, 2, 0, 0, 0, 1, 0, 0}, "can't deserialize, unexpected end of buffer", readVector},
      // A count the remaining bytes cannot hold is refused before anything is allocated.
      {"vector count beyond bytes", {0x00, 0x0f, 0x42, 0x40, 0, 0, 0, 0}, "can't deserialize, unexpected end of buffer", readVector},
      {"string vector count beyond bytes", {0, 0, 0, 2, 0, 0, 0, 1, 0}, "can't deserialize, unexpected end of buffer", readStringVector},
      {"map above cap", {0x00, 0x0f, 0x42, 0x41}, "untrustworthy map size", readMap},
      {"map count beyond bytes", {0x00, 0x0f, 0x42, 0x40, 1, 2, 3, 4}, "can't deserialize, unexpected end of buffer", readMap},
      {"boolean 2", {2}, "can't deserialize, corrupted boolean value", readBool},
      {"short pramm string", {10, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "Buffer too short to deserialize string", readShortPramm},
      {"long pramm string", {0, 0, 0, 2, 'a'}, "Buffer too short to deserialize string", readLongPramm},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { c.read(c.bytes); }), c.expected) << c.what;
  }
}

TEST(SerializationTest, StringAndVectorCapsAreInclusive) {
  // L = 1,000,000 is read when the bytes are there.
  Bytes bytes{0x00, 0x0f, 0x42, 0x40};
  // Four bytes of length, then a million counted bytes, the last of which becomes the terminator
  // below.
  bytes.resize(4 + 1000000, 'x');
  bytes.back() = 0;
  std::string text;
  EXPECT_EQ(deserialize(bytes, text), 0u);
  // One less than the length on the wire, because the terminator is dropped.
  EXPECT_EQ(text.size(), 999999u);

  // 1,000,001 is refused even with the bytes there.
  bytes[3] = 0x41;
  // Supplies the extra byte that the raised length asks for, and ends in zero, so nothing but the
  // cap can cause the refusal.
  bytes.push_back(0);
  std::string refused;
  EXPECT_EQ(failureOf([&] { deserialize(bytes, refused); }), "can't deserialize, untrustworthy string size");

  std::vector<uint8_t> empty;
  EXPECT_EQ(deserialize(Bytes{0, 0, 0, 0}, empty), 0u);
  EXPECT_TRUE(empty.empty());
}

TEST(SerializationTest, StringKeepsInnerZeroBytes) {
  // Only the last counted byte is the terminator: length 4 covers 'a', 0, 'b' and the final 0,
  // leaving three characters.
  const Bytes bytes{0, 0, 0, 4, 'a', 0, 'b', 0};
  std::string text;
  deserialize(bytes, text);
  EXPECT_EQ(text, std::string("a\0b", 3));
}

TEST(SerializationTest, EnumerationAndStatusReaders) {
  TestMode mode;
  // Byte 2 is the last valid value; byte 3 below is the first refused.
  EXPECT_EQ(deserialize(Bytes{2}, mode), 0u);
  EXPECT_EQ(mode, TestMode::kC);
  try {
    deserialize(Bytes{3}, mode);
    FAIL() << "byte 3 accepted";
  } catch (const SugidClearModeOutOfRangeException& e) {
    EXPECT_STREQ(e.what(), "Bad TestMode value = 3");
    EXPECT_EQ(e.status(), QarStatus::kIoError);
  }

  // Unlike TestMode, an unknown status does not throw: 73 is kStatusCount, and larger bytes
  // collapse to it, so 150 reads as 73.
  for (auto [byte, expected] : std::vector<std::pair<uint8_t, uint8_t>>{{0, 0}, {72, 72}, {73, 73}, {150, 73}, {200, 73}, {255, 73}}) {
    QarStatus status;
    deserialize(Bytes{byte}, status);
    EXPECT_EQ(status, expected) << int(byte);
  }
}

TEST(SerializationTest, MapKeepsFirstValueOfRepeatedKey) {
  // Two entries with key "a" and values 1 and 2. The second is still consumed, hence zero bytes
  // left, but does not replace the first.
  const Bytes bytes{0, 0, 0, 2, 0, 0, 0, 2, 'a', 0, 1, 0, 0, 0, 2, 'a', 0, 2};
  std::map<std::string, uint8_t> map;
  EXPECT_EQ(deserialize(bytes, map), 0u);
  EXPECT_EQ(map, (std::map<std::string, uint8_t>{{"a", 1}}));
}

TEST(SerializationTest, PrammStringLengths) {
  // 255 is the most a one-byte length can express, giving 1 + 255 = 256 bytes in all.
  PrammString<uint8_t> longest(std::string(255, 'n'));
  EXPECT_EQ(serializedSize(longest), 256u);
  const Bytes bytes = writeFields(longest);
  EXPECT_EQ(bytes[0], 255);
  PrammString<uint8_t> read;
  EXPECT_EQ(deserialize(bytes, read), 0u);
  EXPECT_EQ(read, longest);

  PrammString<uint32_t> value(std::string("\0\1\2", 3));
  PrammString<uint32_t> readValue;
  deserialize(writeFields(value), readValue);
  EXPECT_EQ(readValue, value);
}

TEST(SerializationDeathTest, PrammStringTooLongForItsLengthIsProgrammingError) {
  PrammString<uint8_t> tooLong(std::string(256, 'n'));
  // Construction accepts 256 characters; the check fires when the size is computed, before a
  // buffer could be sized from it.
  EXPECT_DEATH(serializedSize(tooLong), "length\\(\\) <= maxLength\\(\\)");
}

TEST(SerializationTest, PrammVectorRunsToTheEnd) {
  PrammVector<uint16_t> empty;
  // This vector has no count in front and takes all remaining bytes, so no bytes at all is a valid
  // empty vector.
  EXPECT_EQ(deserialize(Bytes{}, empty), 0u);
  EXPECT_TRUE(empty.empty());

  PrammVector<uint16_t> three;
  EXPECT_EQ(deserialize(Bytes{0, 1, 0, 2, 0, 3}, three), 0u);
  EXPECT_EQ(three, (PrammVector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(writeFields(three), (Bytes{0, 1, 0, 2, 0, 3}));

  PrammVector<uint16_t> cut;
  // Three bytes hold one u16 and half of another; the odd byte is refused rather than ignored.
  EXPECT_EQ(failureOf([&] { deserialize(Bytes{0, 1, 0}, cut); }), "can't deserialize, unexpected end of buffer");
}

TEST(SerializationTest, BufferCapAndHeader) {
  std::array<uint8_t, 16> small{0, 0, 0x11, 0xf8, 0, 0, 0, 8};
  PacketHeader header;
  // The cap is checked against the size given; only the header's 8 bytes are read here.
  EXPECT_EQ(deserialize(small.data(), kMaxDeserializedBytesCount, header), kMaxDeserializedBytesCount - 8);
  EXPECT_EQ(header, PacketHeader(4600, 8));
  EXPECT_EQ(failureOf([&] { deserialize(small.data(), size_t{kMaxDeserializedBytesCount} + 1, header); }),
            "can't deserialize, too much data");
  // One byte short of the 8-byte header.
  EXPECT_EQ(failureOf([&] { deserialize(small.data(), 7, header); }), "can't deserialize, unexpected end of buffer");
  try {
    deserialize(small.data(), 3, header);
  } catch (const Exception& e) {
    EXPECT_EQ(e.status(), QarStatus::kIoError);
  }
}

TEST(SerializationTest, WholePacketReaders) {
  // New-style status reply: length 9, version 0, message id, status.
  const Bytes statusReply{0, 0, 0x11, 0xf9, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 42, 200};
  uint32_t messageId = 0;
  QarStatus status = QarStatus::kOk;
  // The data length 9 is version 4, message id 4 and status 1. The version is passed over and not
  // handed out, and status byte 200 reads as kStatusCount.
  deserializeAllPacketData(statusReply, messageId, status);
  EXPECT_EQ(messageId, 42u);
  EXPECT_EQ(status, QarStatus::kStatusCount);

  Bytes longer = statusReply;
  longer.push_back(0);
  // The whole buffer must be used up, so even one trailing byte is an error.
  EXPECT_EQ(failureOf([&] { deserializeAllPacketData(longer, messageId, status); }), "buffer longer than expected");
  const Bytes shorter(statusReply.begin(), statusReply.end() - 1);
  EXPECT_EQ(failureOf([&] { deserializeAllPacketData(shorter, messageId, status); }),
            "can't deserialize, unexpected end of buffer");
  // Eleven bytes hold the 8-byte header but only three of the version's four.
  EXPECT_EQ(failureOf([&] { deserializeAllPacketData(Bytes(11), messageId); }),
            "can't deserialize, unexpected end of buffer");

  // Legacy status reply: message id and status right after the header.
  const Bytes legacy{0, 0, 1, 0x9d, 0, 0, 0, 5, 0, 0, 0, 7, 3};
  // No version is skipped here: length 5 is message id 4 plus status 1.
  deserializeAllPrammPacketData(legacy, messageId, status);
  EXPECT_EQ(messageId, 7u);
  EXPECT_EQ(status, QarStatus::kNoSuchFileOrDirectory);

  EXPECT_NO_THROW(verifyPacketVersion(statusReply.data(), statusReply.size(), 0));
  EXPECT_EQ(failureOf([&] { verifyPacketVersion(statusReply.data(), statusReply.size(), 1); }),
            "expected packet version 1, got 0");
  // Ten bytes end in the middle of the version word.
  EXPECT_EQ(failureOf([&] { verifyPacketVersion(statusReply.data(), 10, 0); }),
            "can't deserialize, unexpected end of buffer");
}

TEST(SerializationTest, CrcPolynomialTravelsAsWordWithoutRangeCheck) {
  EXPECT_EQ(serializedSize(CrcPolynomial::kCrc32C), 4u);
  EXPECT_EQ(writeFields(CrcPolynomial::kCrc32C, CrcPolynomial::kCrc32), (Bytes{0, 0, 0, 2, 0, 0, 0, 1}));
  std::vector<CrcPolynomial> read;
  EXPECT_EQ(deserialize(Bytes{0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 1, 7}, read), 0u);
  // The word 0x107 matches neither polynomial used here and is kept as it came, so whoever uses
  // the value must handle unknown ones.
  EXPECT_EQ(read, (std::vector<CrcPolynomial>{CrcPolynomial::kCrc32C, static_cast<CrcPolynomial>(0x107)}));
  CrcPolynomial cut;
  EXPECT_EQ(failureOf([&] { deserialize(Bytes{0, 0, 2}, cut); }), "can't deserialize, unexpected end of buffer");
  // Two words claimed in one word's bytes are refused as soon as the count is read.
  std::vector<CrcPolynomial> tooMany;
  EXPECT_EQ(failureOf([&] { deserialize(Bytes{0, 0, 0, 2, 0, 0, 0, 2, 0}, tooMany); }),
            "can't deserialize, unexpected end of buffer");
}

namespace {
struct TaggedByte {
  uint8_t value = 0;
  PacketVersionTag<2> tag;
  QAR_SERIALIZABLE_FIELDS(value, tag)
};
}  // namespace

TEST(SerializationTest, VersionTagsTakeNoRoomInCountedContainers) {
  // Two one-byte records in two bytes: the tag must not make the count look too large.
  std::vector<TaggedByte> records;
  // After the count, two bytes remain for two records. Were the tag taken to need even one byte,
  // they would seem to need four and be refused.
  EXPECT_EQ(deserialize(Bytes{0, 0, 0, 2, 7, 9}, records), 0u);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].value, 9);
}

}  // namespace qar
