// The file, extended-attribute and lock callbacks, called directly over a real client.
#include <fcntl.h>
#include <sys/file.h>

#include <cstring>
#include <string>
#include <vector>

#include "integration/fuse_callbacks_fixture.h"

namespace qar {
namespace fuse_callbacks_test {
namespace {

class FuseCallbacksFilesTest : public FuseCallbacksFixture {};

TEST_F(FuseCallbacksFilesTest, WriteReturnsItsSizeAndReadsItBack) {
  startClient();
  const uint64_t fh = createThroughCallback("/data");
  fuse_file_info fi = handle(fh);
  const std::string text = "hello, callbacks";
  EXPECT_EQ(qar_fuse::write("/data", text.data(), text.size(), 0, &fi), static_cast<int>(text.size()));
  char buffer[64] = {};
  EXPECT_EQ(qar_fuse::read("/data", buffer, sizeof(buffer), 0, &fi), static_cast<int>(text.size()));
  EXPECT_EQ(std::string(buffer, text.size()), text);
  EXPECT_EQ(qar_fuse::flush("/data", &fi), 0);
  EXPECT_EQ(qar_fuse::release("/data", &fi), 0);
  struct stat st {};
  EXPECT_EQ(qar_fuse::getattr("/data", &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(text.size()));
}

}  // namespace
}  // namespace fuse_callbacks_test
}  // namespace qar
