// What several harnesses share: the check that stops a run, the seed inputs, the framing of message
// data into a packet, and the round trip of a message version through its own writer.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/message.h"
#include "qar_common/core/packet_header.h"

namespace qar {
namespace fuzz {

// A broken promise of the code under test: ends the run so that the fuzzer keeps the input.
inline void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Writes `size` bytes to the file at `path`, replacing what it held.
inline void writeFile(const std::string& path, const void* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  require(file != nullptr);
  require(std::fwrite(data, 1, size, file) == size);
  require(std::fclose(file) == 0);
}

// A path of this process under $TMPDIR (or /tmp): "<dir>/<stem>.<pid>", as fork mode runs several
// processes of one harness at once. libFuzzer ends a run without exit handlers, so what is left
// there stays: the run script points TMPDIR at a directory of its own, which it removes.
inline std::string temporaryPath(const std::string& stem) {
  const char* directory = std::getenv("TMPDIR");
  return std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") + "/" + stem + "." +
         std::to_string(::getpid());
}

// Writes `seeds` as the files seed-0, seed-1, ... into the directory named by QAR_FUZZ_SEED_DIR,
// when it is set: the run script asks each harness for its valid inputs this way and hands the
// directory to the fuzzer as a corpus, so that the seeds always match the code they were built
// from. Called from LLVMFuzzerInitialize.
inline void writeSeeds(const std::vector<std::vector<uint8_t>>& seeds) {
  const char* directory = std::getenv("QAR_FUZZ_SEED_DIR");
  if (directory == nullptr || *directory == '\0') {
    return;
  }
  for (size_t i = 0; i < seeds.size(); ++i) {
    writeFile(std::string(directory) + "/seed-" + std::to_string(i), seeds[i].data(), seeds[i].size());
  }
}

// The packet that carries `size` bytes of data with the given type and, for a new-style type, version.
inline std::vector<uint8_t> frame(uint32_t type, uint32_t version, const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes;
  const auto put = [&](uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
  };
  const bool legacy = type <= PacketHeader::kMaxOldPacketType;
  put(type);
  put(static_cast<uint32_t>(size + (legacy ? 0 : 4)));
  if (!legacy) {
    put(version);
  }
  bytes.insert(bytes.end(), data, data + size);
  return bytes;
}

// Runs the reader that the input's first byte picks on the rest of the input. A reader may refuse
// only with IncorrectDeserializationException; anything else ends the run.
template <class Reader>
int readWithPickedReader(const std::vector<Reader>& readers, const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  try {
    readers[data[0] % readers.size()](data + 1, size - 1);
  } catch (const IncorrectDeserializationException&) {
    // The refusal every reader may give.
  }
  return 0;
}

template <class Declaration>
struct RoundTrip;

// Reads the fields from `bytes`, writes them with the message's own writer, reads that and writes it
// again: what the writer produced must read back, and writing it again must give the same bytes.
// (Bytes are compared rather than values because some fields read more than one encoding into
// values that are written in one form only: a status byte past the known codes, a two-byte
// standard chunk part with another part byte.) The reader's refusal passes to the caller.
template <MessageName Namespace, MessageName Name, uint32_t Type, uint32_t Version, class... Fields>
struct RoundTrip<MessageVersion<Namespace, Name, Type, Version, Fields...>> {
  using Declaration = MessageVersion<Namespace, Name, Type, Version, Fields...>;

  static void ofPacket(const std::vector<uint8_t>& bytes) {
    std::tuple<Fields...> first;
    std::apply([&](auto&... fields) { Declaration::deserialize(bytes, fields...); }, first);
    std::vector<uint8_t> written;
    std::apply([&](const auto&... fields) { Declaration::serialize(written, fields...); }, first);
    std::tuple<Fields...> second;
    std::apply([&](auto&... fields) { Declaration::deserialize(written, fields...); }, second);
    std::vector<uint8_t> rewritten;
    std::apply([&](const auto&... fields) { Declaration::serialize(rewritten, fields...); }, second);
    require(rewritten == written);
  }

  // The data framed with this version's type and version.
  static void ofData(const uint8_t* data, size_t size) { ofPacket(frame(Type, Version, data, size)); }
};

}  // namespace fuzz
}  // namespace qar
