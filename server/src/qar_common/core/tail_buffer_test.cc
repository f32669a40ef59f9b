/*
 * Checks TailBuffer against small streams whose contents are known. The first tests use a capacity
 * of 4, where each wrap and each lost byte can be followed by hand; the last compares many appends
 * with a full copy of the stream. The overflow test also captures the process log to check the
 * warning.
 */
#include "qar_common/core/tail_buffer.h"

#include <algorithm>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"

namespace qar {

namespace {

// Cuts the result to the delivered count, so a short delivery shows in the length and a byte
// counted but not written shows as '?'.
std::string read(const TailBuffer& buffer, std::uint64_t offset, std::size_t length) {
  std::string out(length, '?');
  out.resize(buffer.get(offset, length, out.data()));
  return out;
}

TEST(TailBufferTest, CapacityZeroIsRefused) { EXPECT_THROW(TailBuffer(0), Exception); }

// Sends the process log into a string for the life of the object.
class CapturedLog {
 public:
  CapturedLog() {
    saved_ = std::move(LoggerProvider::internalInstance());
    LoggerProvider::internalInstance() =
        std::make_unique<LevelAwareLogger>(&stream_, LogSeverity::kDebug, TimePrecision::kSeconds);
  }
  // Puts the old logger back in the destructor body, while stream_ still exists, so the capturing
  // logger never outlives the stream it writes to.
  ~CapturedLog() { LoggerProvider::internalInstance() = std::move(saved_); }
  std::string text() const { return stream_.str(); }

 private:
  std::stringstream stream_;
  std::unique_ptr<AbstractLevelAwareLogger> saved_;
};

TEST(TailBufferTest, OverflowDeliversZerosForLostBytes) {
  TailBuffer buffer(4);
  buffer.append("abcdef", 6);
  EXPECT_EQ(buffer.total(), 6u);
  {
    CapturedLog log;
    EXPECT_EQ(read(buffer, 0, 6), std::string("\0\0cdef", 6));
    const std::string text = log.text();
    EXPECT_NE(text.find("[WARNING] TailBuffer overflow: lost 2 bytes\n"), std::string::npos) << text;
    // The two lost bytes form one piece, so they give one warning, not one per byte.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  EXPECT_EQ(read(buffer, 6, 6), "");
  EXPECT_EQ(read(buffer, 100, 6), "");
  // Starts inside the lost part: one zero for "b", then held bytes.
  EXPECT_EQ(read(buffer, 1, 3), std::string("\0cd", 3));
  EXPECT_EQ(read(buffer, 3, 100), "def");
}

TEST(TailBufferTest, RegionsBeforeAndAfterWrapping) {
  TailBuffer buffer(4);
  EXPECT_EQ(buffer.getRegion(0).second, 0u);
  buffer.append("ab", 2);
  auto region = buffer.getRegion(1);
  ASSERT_NE(region.first, nullptr);
  EXPECT_EQ(std::string(region.first, region.second), "b");

  buffer.append("cde", 3);  // stream "abcde", held "bcde", storage "ebcd", write position 1
  region = buffer.getRegion(0);
  EXPECT_EQ(region.first, nullptr);
  EXPECT_EQ(region.second, 1u);
  region = buffer.getRegion(1);
  ASSERT_NE(region.first, nullptr);
  // The piece stops at the end of storage although "e" follows in the stream; "e" sits at index 0
  // and needs a call of its own.
  EXPECT_EQ(std::string(region.first, region.second), "bcd");
  region = buffer.getRegion(3);
  EXPECT_EQ(std::string(region.first, region.second), "d");
  region = buffer.getRegion(4);
  EXPECT_EQ(std::string(region.first, region.second), "e");
  EXPECT_EQ(buffer.getRegion(5).second, 0u);
}

TEST(TailBufferTest, ManyAppendsOfEverySizeKeepTheTail) {
  // Compare against the whole stream kept aside, for appends shorter, equal and longer than the
  // capacity, at every write position.
  for (std::size_t capacity : {1u, 3u, 7u}) {
    TailBuffer buffer(capacity);
    std::string stream;
    char next = 'a';
    // Length 0 comes first, so an append of nothing to an empty buffer is covered too.
    for (std::size_t length = 0; length < 20; ++length) {
      std::string piece;
      for (std::size_t i = 0; i < length; ++i) {
        piece += next;
        next = next == 'z' ? 'a' : static_cast<char>(next + 1);
      }
      buffer.append(piece.data(), piece.size());
      stream += piece;
      SCOPED_TRACE(std::to_string(capacity) + "/" + std::to_string(length));
      ASSERT_EQ(buffer.total(), stream.size());
      const std::size_t held = std::min(capacity, stream.size());
      const std::size_t start = stream.size() - held;
      // Asks for 5 bytes more than are held, so the check also fails if delivery runs past the end
      // of the stream.
      EXPECT_EQ(read(buffer, start, held + 5), stream.substr(start));
    }
  }
}

}  // namespace

}  // namespace qar
