/*
 * Implements an access control list that is either minimal, with just the mode fields, or
 * extended, with a mask and named entries as well. It is read from two text forms, from its own
 * wire form and from a legacy wire form, and written as long text or in its own wire form. The
 * text parsers move a shared cursor over the input and fill an intermediate result, from which the
 * list is built. A checksum over the contents is stored beside them, so the code that changes a
 * field calls updateChecksum afterwards.
 */
#include "qar_common/core/qar_acl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qar {

namespace {

constexpr uint64_t kChecksumSeed = 0x0cf18ab5;
constexpr uint64_t kChecksumMultiplier = 0xc6a4a7935bd1e995ULL;
constexpr uint64_t kChecksumIncrement = 0xe6546b64;
// The largest id that fits the uint32_t of an entry.
constexpr uint64_t kMaxId = 4294967295ULL;
constexpr uint16_t kPermissionBits = 7;

// Mixes one value into the running hash. The result depends on the order of the calls, and a value
// of 0 still changes the hash because the last two steps do not depend on it.
uint64_t combine(uint64_t hash, uint64_t value) {
  uint64_t k = value * kChecksumMultiplier;
  k ^= k >> 47;
  k *= kChecksumMultiplier;
  hash ^= k;
  hash *= kChecksumMultiplier;
  return hash + kChecksumIncrement;
}

// Replaces the low three bits of a field and keeps the higher ones. Extra bits in the second
// argument are cut off, so callers can pass a shifted file mode as it is: field 0x38 with 0754 >>
// 3 gives 0x3d.
uint16_t withLowBits(uint16_t field, uint16_t bits) {
  return static_cast<uint16_t>((field & ~kPermissionBits) | (bits & kPermissionBits));
}

std::string hex(uint16_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  // The loop body runs before the test, so that 0 gives "0" and not an empty string. Digits come
  // lowest first and are put in front: 0x1ff grows as "f", "ff", "1ff".
  do {
    text.insert(text.begin(), kDigits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return text;
}

// The text parser's position; a failure reports it as the offset.
struct Cursor {
  const std::string& text;
  size_t position = 0;

  bool atEnd() const { return position >= text.size(); }
  // The zero character at the end lets callers test the next character without a separate end
  // check, as it matches none of the characters they accept.
  char current() const { return atEnd() ? '\0' : text[position]; }
};

// Requires the literal at the cursor and steps over it. On a mismatch the cursor stays where it
// is, so the reported offset is the start of the part that was expected.
void eat(Cursor& cursor, const std::string& literal) {
  if (cursor.text.compare(cursor.position, literal.size(), literal) != 0) {
    throw Exception("expected " + literal);
  }
  cursor.position += literal.size();
}

unsigned long parseNumber(Cursor& cursor, int base, size_t minCount, size_t maxCount) {
  const char c = cursor.current();
  // strtoul would skip blanks and accept a sign, so the first character is checked here. The
  // letters a to f pass in any base; in base 8 or 10 strtoul then consumes nothing, and the count
  // check below refuses the 0 digits.
  if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
    throw Exception("could not parse value");
  }
  const char* begin = cursor.text.c_str() + cursor.position;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(begin, &end, base);
  if (value == ULONG_MAX && errno == ERANGE) {
    throw Exception("value out of range");
  }
  const size_t count = static_cast<size_t>(end - begin);
  if (count < minCount || count > maxCount) {
    throw Exception(std::to_string(count) + " digits not expected");
  }
  cursor.position += count;
  return value;
}

// Reads entries such as "/u:10:6" until the text ends, so nothing may follow them. No entries at
// all is a valid result. The base and digit limit apply to the permissions only; ids are decimal
// in both text forms.
std::vector<AclNamedEntry> parseNamedEntries(Cursor& cursor, int base, size_t maxCount) {
  std::vector<AclNamedEntry> entries;
  while (!cursor.atEnd()) {
    eat(cursor, "/");
    AclNamedEntry entry;
    switch (cursor.current()) {
      case 'u':
        entry.type = AclEntryType::kNamedUser;
        break;
      case 'g':
        entry.type = AclEntryType::kNamedGroup;
        break;
      default:
        throw Exception("could not parse named entry");
    }
    cursor.position += 1;
    eat(cursor, ":");
    const unsigned long id = parseNumber(cursor, 10, 1, 10);
    // Ten digits are enough to write 4294967296 or more, which the cast below would silently
    // shorten.
    if (id > kMaxId) {
      throw Exception("could not parse ID");
    }
    entry.id = static_cast<uint32_t>(id);
    eat(cursor, ":");
    entry.permissions = static_cast<uint16_t>(parseNumber(cursor, base, 1, maxCount));
    entries.push_back(entry);
  }
  return entries;
}

// What the text says, before it becomes a list.
struct ParsedAcl {
  QarAccessMode mode;
  bool minimal = true;
  uint16_t mask = 0;
  std::vector<AclNamedEntry> entries;
};

ParsedAcl parseLongForm(Cursor& cursor) {
  ParsedAcl parsed;
  eat(cursor, "X");
  // The four mode fields are mandatory and come in this order. The pointers lead into the result,
  // so one loop can fill them all.
  for (auto [literal, field] : {std::pair{"/u::", &parsed.mode.owner}, std::pair{"/g::", &parsed.mode.group},
                                std::pair{"/o::", &parsed.mode.other}, std::pair{"/f::", &parsed.mode.flags}}) {
    eat(cursor, literal);
    *field = static_cast<uint16_t>(parseNumber(cursor, 16, 1, 4));
  }
  if (cursor.atEnd()) {
    return parsed;
  }
  // The mask is what makes a list extended: "X/u::7/g::5/o::5/f::0/m::7" is extended even though
  // no entries follow.
  eat(cursor, "/m::");
  parsed.minimal = false;
  parsed.mask = static_cast<uint16_t>(parseNumber(cursor, 16, 1, 4));
  parsed.entries = parseNamedEntries(cursor, 16, 4);
  return parsed;
}

// "A" and three octal digits (owner, group class, other); an extended list then gives the owning
// group's own digit and the entries, and the middle digit becomes the mask.
ParsedAcl parseShortForm(Cursor& cursor) {
  ParsedAcl parsed;
  eat(cursor, "A");
  const unsigned long digits = parseNumber(cursor, 8, 3, 3);
  parsed.mode.owner = static_cast<uint16_t>((digits >> 6) & kPermissionBits);
  parsed.mode.group = static_cast<uint16_t>((digits >> 3) & kPermissionBits);
  parsed.mode.other = static_cast<uint16_t>(digits & kPermissionBits);
  if (cursor.atEnd()) {
    return parsed;
  }
  eat(cursor, "/g::");
  parsed.minimal = false;
  // The middle digit has to be saved as the mask before the group field is overwritten.
  // "A770/g::5/u:10:6" gives owner 7, mask 7, group 5, other 0 and permissions 6 for user 10.
  parsed.mask = parsed.mode.group;
  parsed.mode.group = static_cast<uint16_t>(parseNumber(cursor, 8, 1, 1));
  parsed.entries = parseNamedEntries(cursor, 8, 1);
  return parsed;
}

// An entry of the legacy wire form.
struct LegacyNamedEntry {
  // The flag allows just two kinds of entry, so anything that is not a user becomes a named group
  // when it is converted.
  bool isUser = false;
  uint32_t id = 0;
  uint8_t permissions = 0;
  QAR_SERIALIZABLE_FIELDS(isUser, id, permissions)
};

}  // namespace

QarAcl::QarAcl() {
  updateChecksum();
}

// Builds an extended list, even when there are no entries. Sorting makes the checksum and the text
// independent of the order in which entries were given. It also puts entries with the same type
// and id next to each other, which the duplicate search relies on. Two entries for user 5 clash
// even if their permissions differ, but user 5 and group 5 do not.
QarAcl::QarAcl(const QarAccessMode& mode, uint16_t mask, std::vector<AclNamedEntry> entries)
    : mode_(mode), minimal_(false), mask_(mask), entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end());
  const auto sameName = [](const AclNamedEntry& a, const AclNamedEntry& b) { return a.type == b.type && a.id == b.id; };
  if (std::adjacent_find(entries_.begin(), entries_.end(), sameName) != entries_.end()) {
    throw IncorrectEntryList("duplicate entry in " + toString());
  }
  updateChecksum();
}

void QarAcl::updateChecksum() {
  uint64_t hash = kChecksumSeed;
  for (uint16_t field : {mode_.owner, mode_.group, mode_.other, mode_.flags}) {
    hash = combine(hash, field);
  }
  // The mask and the entry count are mixed in only for an extended list, so one with mask 0 and no
  // entries goes through more rounds than a minimal list with the same mode.
  if (!minimal_) {
    hash = combine(hash, mask_);
    hash = combine(hash, entries_.size());
    for (const AclNamedEntry& entry : entries_) {
      hash = combine(hash, static_cast<uint8_t>(entry.type));
      hash = combine(hash, entry.id);
      hash = combine(hash, entry.permissions);
    }
  }
  checksum_ = hash;
}

// Writes the long form that parseLongForm reads, with numbers in lowercase hexadecimal and ids in
// decimal. The mask appears only for an extended list.
std::string QarAcl::toString() const {
  std::string text = "X/u::" + hex(mode_.owner) + "/g::" + hex(mode_.group) + "/o::" + hex(mode_.other) +
                     "/f::" + hex(mode_.flags);
  if (!minimal_) {
    text += "/m::" + hex(mask_);
    for (const AclNamedEntry& entry : entries_) {
      text += entry.type == AclEntryType::kNamedUser ? "/u:" : "/g:";
      text += std::to_string(entry.id) + ":" + hex(entry.permissions);
    }
  }
  return text;
}

QarAcl QarAcl::fromString(const std::string& text) {
  Cursor cursor{text};
  try {
    if (text.empty()) {
      throw Exception("the string is empty");
    }
    ParsedAcl parsed;
    if (text[0] == 'X') {
      parsed = parseLongForm(cursor);
    } else if (text[0] == 'A') {
      parsed = parseShortForm(cursor);
    } else {
      throw Exception("unknown version of the ACL");
    }
    if (!parsed.minimal) {
      return QarAcl(parsed.mode, parsed.mask, std::move(parsed.entries));
    }
    // The constructor that takes a mask makes an extended list, so a minimal one starts from the
    // default. Its checksum has to be renewed once the mode is replaced.
    QarAcl acl;
    acl.mode_ = parsed.mode;
    acl.updateChecksum();
    return acl;
  } catch (const Exception& e) {
    // The cursor moves only past parts that were accepted, so the offset marks where the failing
    // part begins: "X/u::7/q" reports offset 6.
    throw IncorrectStringRepresentationException(
        "cannot parse ACL string " + text + " at offset " + std::to_string(cursor.position), e);
  }
}

void QarAcl::setPosixModeBits(uint16_t fileMode) {
  mode_.flags = withLowBits(mode_.flags, fileMode >> 9);
  mode_.owner = withLowBits(mode_.owner, fileMode >> 6);
  // In an extended list the group bits of a file mode stand for the mask, and the owning group's
  // own permissions stay as they are. With mode 0750 the mask gets 5 there, while a minimal list
  // puts the 5 into the group field.
  uint16_t& groupClass = minimal_ ? mode_.group : mask_;
  groupClass = withLowBits(groupClass, fileMode >> 3);
  mode_.other = withLowBits(mode_.other, fileMode);
  updateChecksum();
}

void QarAcl::removeExtendedAcl() {
  // The mask was the group part of the file mode, so moving it into the group field keeps those
  // bits the same once the list is minimal. It has to be copied before it is cleared.
  mode_.group = mask_;
  mask_ = 0;
  entries_.clear();
  minimal_ = true;
  updateChecksum();
}

// Must count the same fields under the same condition as serialize writes.
uint32_t QarAcl::serializedSize() const {
  uint32_t size = ::qar::serializedSize(minimal_) + ::qar::serializedSize(mode_);
  if (!minimal_) {
    size += ::qar::serializedSize(mask_) + ::qar::serializedSize(entries_);
  }
  return size;
}

void QarAcl::serialize(uint8_t** destination) const {
  ::qar::serialize(destination, minimal_);
  ::qar::serialize(destination, mode_);
  // The flag written first tells the reader whether a mask and entries follow. The checksum is not
  // sent; the reader computes it again.
  if (!minimal_) {
    ::qar::serialize(destination, mask_);
    ::qar::serialize(destination, entries_);
  }
}

void QarAcl::deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer) {
  ::qar::deserialize(source, bytesLeftInBuffer, minimal_);
  ::qar::deserialize(source, bytesLeftInBuffer, mode_);
  if (minimal_) {
    mask_ = 0;
  } else {
    ::qar::deserialize(source, bytesLeftInBuffer, mask_);
    ::qar::deserialize(source, bytesLeftInBuffer, entries_);
  }
  updateChecksum();
}

// Reads a 16-bit file mode and a flag telling whether named entries follow. The group bits go into
// the mode first, because deserializeLegacyNamedEntries takes the mask from there.
void QarAcl::deserializeLegacyAcl(const uint8_t** source, uint32_t& bytesLeftInBuffer) {
  uint16_t fileMode;
  bool hasNamedEntries;
  ::qar::deserialize(source, bytesLeftInBuffer, fileMode);
  ::qar::deserialize(source, bytesLeftInBuffer, hasNamedEntries);
  mode_.flags = static_cast<uint16_t>(mode_.flags & ~kPermissionBits);
  mode_.owner = withLowBits(mode_.owner, fileMode >> 6);
  mode_.group = withLowBits(mode_.group, fileMode >> 3);
  mode_.other = withLowBits(mode_.other, fileMode);
  updateChecksum();
  if (hasNamedEntries) {
    deserializeLegacyNamedEntries(source, bytesLeftInBuffer);
  }
  // The flags are part of the checksum, so clearing them calls for a new one, also after the list
  // was replaced by the one with named entries.
  mode_.flags = 0;
  updateChecksum();
}

void QarAcl::deserializeLegacyNamedEntries(const uint8_t** source, uint32_t& bytesLeftInBuffer) {
  uint8_t owningGroupPermissions;
  std::vector<LegacyNamedEntry> legacyEntries;
  ::qar::deserialize(source, bytesLeftInBuffer, owningGroupPermissions);
  ::qar::deserialize(source, bytesLeftInBuffer, legacyEntries);
  std::vector<AclNamedEntry> entries;
  entries.reserve(legacyEntries.size());
  for (const LegacyNamedEntry& legacy : legacyEntries) {
    entries.push_back({legacy.isUser ? AclEntryType::kNamedUser : AclEntryType::kNamedGroup, legacy.id,
                       static_cast<uint16_t>(legacy.permissions & kPermissionBits)});
  }
  // Works on a copy because the group field of the object still holds the mask. With file mode
  // 0750 and owning group permissions 4, the new list gets group 4 and mask 5. Building it through
  // the constructor also sorts the entries and refuses duplicates.
  QarAccessMode mode = mode_;
  mode.group = owningGroupPermissions & kPermissionBits;
  *this = QarAcl(mode, static_cast<uint16_t>(mode_.group & kPermissionBits), std::move(entries));
}

}  // namespace qar
