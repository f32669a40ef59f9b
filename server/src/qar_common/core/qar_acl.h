#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/serialization.h"

namespace qar {

// The owner, owning group and other permission bits (low 3 bits: 4 read, 2 write, 1 execute) and the
// special bits in `flags` (set-user-id 4, set-group-id 2, sticky 1). All 16 bits of each field
// travel on the wire and in the long text form.
struct QarAccessMode {
  uint16_t owner = 0;
  uint16_t group = 0;
  uint16_t other = 0;
  uint16_t flags = 0;
  QAR_SERIALIZABLE_FIELDS(owner, group, other, flags)
  bool operator==(const QarAccessMode&) const = default;
};

enum class AclEntryType : uint8_t {
  kNamedUser = 0,
  kNamedGroup = 1,
};

QAR_DECLARE_ENUM_READER(AclEntryType, 2, AclEntryTypeOutOfRangeException)

// One entry of an extended list: a named user or group and its permission bits. Ordered by type,
// then id, then permissions.
struct AclNamedEntry {
  AclEntryType type = AclEntryType::kNamedUser;
  uint32_t id = 0;
  uint16_t permissions = 0;
  QAR_SERIALIZABLE_FIELDS(type, id, permissions)
  auto operator<=>(const AclNamedEntry&) const = default;
};

// A POSIX-style access control list as the master keeps it: the access mode, and unless the list is
// minimal a mask (holding the group class bits) and named entries. It carries a 64-bit checksum of
// its content that every operation changing the content recomputes.
//
// Wire form: minimal (bool), owner, group, other, flags (u16 each), then for an extended list the
// mask (u16) and the counted vector of entries. A list read from the wire keeps the entries in the
// order received. The text form is "X/u::7/g::5/o::5/f::0/m::7/u:1000:6" (hexadecimal bits, decimal
// ids); fromString also takes the short form "A750/g::5/u:1000:7" (octal digits, the middle one
// the mask).
//
// A plain value; any thread. The constructor throws IncorrectEntryList, fromString
// IncorrectStringRepresentationException, the wire readers IncorrectDeserializationException (or
// AclEntryTypeOutOfRangeException).
class QarAcl {
 public:
  class IncorrectEntryList : public Exception {
   public:
    using Exception::Exception;
  };
  class IncorrectStringRepresentationException : public Exception {
   public:
    using Exception::Exception;
  };

  static constexpr uint32_t kMinSerializedSize = 9;

  // The minimal list with every bit clear.
  QarAcl();
  // An extended list; the entries are sorted, and a repeated type and id throws IncorrectEntryList.
  QarAcl(const QarAccessMode& mode, uint16_t mask, std::vector<AclNamedEntry> entries);

  const QarAccessMode& mode() const { return mode_; }
  bool isMinimal() const { return minimal_; }
  uint16_t mask() const { return mask_; }
  const std::vector<AclNamedEntry>& entries() const { return entries_; }
  uint64_t checksum() const { return checksum_; }

  void updateChecksum();

  // The long text form.
  std::string toString() const;
  // Parses the long or the short text form.
  static QarAcl fromString(const std::string& text);

  // Applies a file mode's permission and special bits (the low 3 bits of each field only); the group
  // class goes to the mask of an extended list and to the group of a minimal one.
  void setPosixModeBits(uint16_t fileMode);
  // Turns the list into a minimal one whose group bits are the old mask.
  void removeExtendedAcl();

  uint32_t serializedSize() const;
  void serialize(uint8_t** destination) const;
  // Reads the current wire form into a default list.
  void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer);
  // Read the legacy wire form into a default list: a u16 file mode, a bool, and when it is set the
  // owning group's bits (u8) and a counted vector of (is user, id, u8 permissions).
  void deserializeLegacyAcl(const uint8_t** source, uint32_t& bytesLeftInBuffer);
  void deserializeLegacyNamedEntries(const uint8_t** source, uint32_t& bytesLeftInBuffer);

  bool operator==(const QarAcl&) const = default;

 private:
  QarAccessMode mode_;
  bool minimal_ = true;
  uint16_t mask_ = 0;
  std::vector<AclNamedEntry> entries_;
  uint64_t checksum_ = 0;
};

}  // namespace qar
