#pragma once

// The vocabulary of file locks: lock modes and semantics, and `LockedRange`, one byte range held
// under one lock.
//
// A range is [start, end): `end` is exclusive, and kLockedRangeEndOfFile stands for a range that
// runs to the end of the file however long it grows. Every range the client builds has
// start < end. Ranges received from the master are kept exactly as received: a whole-file entry
// of a lock listing has start 0 and end 0, and nothing stops a master from sending start > end.
// Code that computes with received ranges must therefore not take end - start blindly.
//
// Wire form, 20 bytes: flags u32, start u64, end u64 (the flag word first, although it is last in
// memory). Flag bits 3..31 are 0 in ranges the client builds and kept unchanged when read.
//
// A plain value; any thread. The reader throws IncorrectDeserializationException; building a range
// with start >= end is a programming error that stops the program (the assertion "start < end").

#include <cstdint>
#include <limits>

#include "qar_common/core/serialization.h"

namespace qar {

enum class FileLockMode : uint8_t {
  kExclusive = 0,
  kShared = 1,
};

enum class BlockingMode : uint32_t {
  kBlocking = 0,     // wait until the lock can be taken
  kNonBlocking = 1,  // fail at once
};

enum class MandatoryMode : uint32_t {
  kAdvisory = 0,
  kMandatory = 1,
};

enum class LockSemantics : uint32_t {
  kWindows = 0,  // an unlock names exactly the range that was locked
  kPosix = 1,    // ranges merge and split
};

// The end of a range that runs to the end of the file (a POSIX length of 0).
constexpr uint64_t kLockedRangeEndOfFile = std::numeric_limits<uint64_t>::max();

struct LockedRange {
  static constexpr uint32_t kSharedFlag = 0x1;
  static constexpr uint32_t kWindowsFlag = 0x2;
  static constexpr uint32_t kMandatoryFlag = 0x4;
  static constexpr uint32_t kMinSerializedSize = 20;

  LockedRange() = default;
  // Requires start < end.
  LockedRange(uint64_t rangeStart, uint64_t rangeEnd, FileLockMode mode, LockSemantics semantics,
              MandatoryMode mandatory);

  FileLockMode mode() const { return (flags & kSharedFlag) ? FileLockMode::kShared : FileLockMode::kExclusive; }
  LockSemantics semantics() const { return (flags & kWindowsFlag) ? LockSemantics::kWindows : LockSemantics::kPosix; }
  MandatoryMode mandatory() const {
    return (flags & kMandatoryFlag) ? MandatoryMode::kMandatory : MandatoryMode::kAdvisory;
  }

  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t flags = 0;

  uint32_t serializedSize() const { return kMinSerializedSize; }
  void serialize(uint8_t** destination) const;
  void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer);

  bool operator==(const LockedRange&) const = default;
};

}  // namespace qar
