// Feeds arbitrary sequences of writes, reads and stats to the writable control files and to the
// master connections file. Each step takes a few input bytes: which file, what to do, the offset,
// and for a write the length of the command that follows.
//
// What must hold: a write at an offset other than 0 is refused (status 6) without reaching the
// command parser; a write at 0 hands the parser the written text less its trailing blanks and line
// ends, and is either taken whole or refused with status 22 naming the command as parsed. A read
// copies no more than asked, exactly the file's text at that offset. The master connections file
// refuses every write (status 39). Nothing else may come out.

#include <apr_general.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/special_file.h"
#include "control/special_file_test_util.h"
#include "fuzz/fuzz_support.h"
#include "master/master_connection.h"
#include "master/master_connections_file.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/qar_status.h"

using namespace qar;
using fuzz::require;

namespace {

using special_file_test::CommandFile;

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return offset_ >= size_; }
  uint8_t next() { return offset_ < size_ ? data_[offset_++] : 0; }
  std::string take(size_t count) {
    count = std::min(count, size_ - offset_);
    std::string bytes(reinterpret_cast<const char*>(data_ + offset_), count);
    offset_ += count;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

bool isTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\r'; }

// The command the parser must be given for `written`.
std::string expectedCommand(const std::string& written) {
  size_t end = written.size();
  while (end > 0 && isTrailingBlank(written[end - 1])) {
    --end;
  }
  return written.substr(0, end);
}

void writeCommand(CommandFile& file, SpecialFile::Descriptor& descriptor, uint64_t offset, const std::string& written) {
  const size_t parsedBefore = file.commands.size();
  const std::string command = expectedCommand(written);
  require(WritableSpecialFile::trimCommand(written.data(), written.size()) == command);
  try {
    require(descriptor.pwrite(Caller{}, written.data(), offset, written.size()) == written.size());
  } catch (const QarError& e) {
    if (offset != 0) {
      require(e.status() == kInvalidArgument && file.commands.size() == parsedBefore);
      return;
    }
    require(command == "boom" && e.status() == kPermissionDenied);
    return;
  } catch (const Exception& e) {
    require(offset == 0 && e.status() == kIoError);
    require(e.message() == "special file: could not parse '" + command + "'");
    require(file.commands.size() == parsedBefore + 1 && file.commands.back() == command);
    return;
  }
  require(offset == 0 && file.commands.size() == parsedBefore + 1 && file.commands.back() == command);
  // An accepted command shows in the very next read.
  require(file.getattr().length == file.text().size());
}

void readAndCompare(SpecialFile::Descriptor& descriptor, uint64_t offset, uint64_t size, const std::string& text) {
  std::vector<char> buffer(size + 1, '\x7f');
  const uint64_t count = descriptor.pread(buffer.data(), offset, size);
  require(count <= size && buffer[size] == '\x7f');
  if (offset >= text.size()) {
    require(count == 0);
    return;
  }
  require(count == std::min<uint64_t>(size, text.size() - offset));
  require(std::memcmp(buffer.data(), text.data() + offset, count) == 0);
}

// Never connected: its records are empty. Destroyed at exit, which frees its pool.
MasterConnection& idleConnection() {
  static MasterConnection connection([] {});
  return connection;
}

}  // namespace

// Seeds: accepted, refused and misplaced commands with reads between them, and the master
// connections file read, stat'ed and written to.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The connection's poll set lives in an APR pool.
  apr_initialize();
  const auto write = [](std::vector<uint8_t>& input, const std::string& command) {
    input.push_back(0);
    input.push_back(static_cast<uint8_t>(command.size()));
    input.insert(input.end(), command.begin(), command.end());
  };
  std::vector<uint8_t> commands;
  write(commands, "set 42\n");
  commands.insert(commands.end(), {3, 64});
  write(commands, "reset \t\r\n");
  write(commands, "bogus");
  commands.insert(commands.end(), {0x08 | 1, 3, 4, 's', 'e', 't', ' '});  // at offset 3
  commands.insert(commands.end(), {0x08 | 3, 2, 10, 4});
  write(commands, "boom");
  std::vector<uint8_t> connections = {6, 0, 200, 0x08 | 6, 5, 10, 7, 5, 3, 'x', 'y', 'z'};
  fuzz::writeSeeds({commands, connections});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CommandFile commandFile;
  MasterConnectionsFile connectionsFile(idleConnection());
  std::unique_ptr<SpecialFile::Descriptor> commandDescriptor = commandFile.open();
  std::unique_ptr<SpecialFile::Descriptor> connectionsDescriptor = connectionsFile.open();
  ByteReader input(data, size);
  for (int step = 0; step < 64 && !input.empty(); ++step) {
    const uint8_t op = input.next();
    const uint64_t offset = (op & 0x08) != 0 ? input.next() : 0;
    switch (op & 0x07) {
      case 0:
      case 1:
      case 2: {
        const std::string written = input.take(input.next());
        writeCommand(commandFile, *commandDescriptor, offset, written);
        break;
      }
      case 3:
        readAndCompare(*commandDescriptor, offset, input.next(), commandFile.text());
        break;
      case 4:
        // Closing drops the cached text; a fresh descriptor reads the same file.
        commandDescriptor = commandFile.open();
        require(commandFile.getattr().mode == 0666);
        break;
      case 5: {
        const std::string written = input.take(input.next());
        try {
          connectionsDescriptor->pwrite(Caller{}, written.data(), offset, written.size());
          require(false);
        } catch (const QarError& e) {
          require(e.status() == kOperationNotSupported);
        }
        break;
      }
      case 6: {
        const std::string text = connectionsFile.getDataStringWithCache();
        require(text.rfind("UUID", 0) == 0);
        readAndCompare(*connectionsDescriptor, offset, input.next(), text);
        break;
      }
      case 7:
        require(connectionsFile.getattr().length == connectionsFile.getDataStringWithCache().size());
        break;
    }
  }
  return 0;
}
