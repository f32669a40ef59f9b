#pragma once

// How a message of the protocol is declared.
//
// A message is one packet type read or written with one field list. It is declared, not coded:
// its direction namespace, its name, its type, its packet version and its fields in wire order
// (see serialization.h for the field types). For example:
//
//   namespace cltoma {
//   // Legacy request (type <= 1000): no version on the wire; the version argument is ignored.
//   using readlink = MessageVersion<"cltoma", "readlink", 412, 0,
//                                   uint32_t /*messageId*/, uint32_t /*inode*/>;
//   }  // namespace cltoma
//
//   namespace matocl {
//   // One name, several versions: each version is one MessageVersion; Message merges them into one
//   // type whose deserialize (and serialize/build) overloads are told apart by their field types.
//   struct lookupPath : Message<
//       MessageVersion<"matocl", "lookupPath", 4601, 0, uint32_t, QarStatus>,
//       MessageVersion<"matocl", "lookupPath", 4601, 1, uint32_t, QarNodeInfo>,
//       MessageVersion<"matocl", "lookupPath", 4601, 2, uint32_t, QarLookupResult>> {};
//   }  // namespace matocl
//
// Declared messages have, as static functions:
//
//   void serialize(std::vector<uint8_t>& buffer, const Fields&... fields);
//       writes the whole packet (header, version of a new-style packet, fields) into an empty
//       buffer, sized exactly once;
//   NetworkPacket build(const Fields&... fields);
//       the same as a NetworkPacket;
//   void deserialize(const NetworkPacket& packet, Fields&... fields);
//   void deserialize(const std::vector<uint8_t>& bytes, Fields&... fields);
//   void deserialize(const uint8_t* data, size_t size, Fields&... fields);
//       checks the size cap, the type ("unexpected packet type #412 while trying to deserialize
//       matocl::readlink (#413)"), the version of a new-style packet ("expected packet version 1,
//       got 0") and the exact length ("buffer longer than expected"), then fills the fields.
//
// Fields are positional: two values of one type (or of two integer types) passed the other way
// round compile and go out in each other's places. So every field is named in a comment after its
// type, and the CTest check MessageFieldCheck (scripts/check_message_fields.py) holds each call of
// build, serialize and deserialize in the client to those names: the value for a field that a
// swapped value could reach must be a name that contains the field's name (`parentInode` for
// `parent`, `caller.uid` for `uid`), or carry the field's name in an argument comment
// (`/*zero=*/uint64_t{0}`). Literals and expressions need the comment.
//
// Two versions whose field types are the same cannot be merged by Message; name them apart (for
// example `using lookupPathV1 = MessageVersion<...>`). A PrammVector may only be the last field
// (checked when the message is declared).
// Which overload to call for a reply is the caller's choice: for a new-style reply it reads the
// version first (deserialize of a PacketHeader, then of a u32 at offset 8), for a legacy reply it
// looks at the length (below 6 is a status reply).
//
// Stateless: any thread. Readers throw IncorrectDeserializationException (or an enumeration's
// subclass); writers stop the program on programming errors only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qar_common/core/network_packet.h"
#include "qar_common/core/pramm_vector.h"
#include "qar_common/core/serialization.h"

namespace qar {

// A string literal usable as a template argument: the namespace and the name of a message.
template <size_t N>
struct MessageName {
  constexpr MessageName(const char (&text)[N]) { std::copy_n(text, N, value); }  // NOLINT: implicit
  constexpr const char* c_str() const { return value; }
  char value[N];
};

namespace serialization_detail {

template <class T>
struct IsPrammVector : std::false_type {};
template <class T>
struct IsPrammVector<PrammVector<T>> : std::true_type {};

// A PrammVector runs to the end of the packet, so it may only be the last field.
template <class... Fields>
constexpr bool prammVectorOnlyLast() {
  constexpr size_t count = sizeof...(Fields);
  constexpr bool flags[count + 1] = {IsPrammVector<Fields>::value..., false};
  for (size_t i = 0; i + 1 < count; ++i) {
    if (flags[i]) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void throwUnexpectedPacketType(uint32_t actualType, const char* messageNamespace,
                                            const char* messageName, uint32_t expectedType);
}  // namespace serialization_detail

template <MessageName Namespace, MessageName Name, uint32_t Type, uint32_t Version, class... Fields>
class MessageVersion {
 public:
  static constexpr uint32_t kType = Type;
  static constexpr uint32_t kVersion = Version;
  static constexpr bool kIsLegacy = Type <= PacketHeader::kMaxOldPacketType;

  static_assert(kIsLegacy || (Type >= PacketHeader::kMinQarPacketType && Type <= PacketHeader::kMaxQarPacketType),
                "a new-style message type lies in 1001..20000");
  static_assert(serialization_detail::prammVectorOnlyLast<Fields...>(), "a PrammVector can only be the last field");

  static const char* messageNamespace() { return Namespace.c_str(); }
  static const char* messageName() { return Name.c_str(); }

  // The header's length field for these fields: the bytes after the header, version included.
  static uint32_t dataLength(const Fields&... fields) {
    return (kIsLegacy ? 0u : 4u) + (0u + ... + serializedSize(fields));
  }

  static void serialize(std::vector<uint8_t>& buffer, const Fields&... fields) {
    const PacketHeader header(Type, dataLength(fields...));
    if constexpr (kIsLegacy) {
      ::qar::serialize(buffer, header, fields...);
    } else {
      ::qar::serialize(buffer, header, Version, fields...);
    }
  }

  static NetworkPacket build(const Fields&... fields) {
    std::vector<uint8_t> bytes;
    serialize(bytes, fields...);
    return NetworkPacket(std::move(bytes));
  }

  static void deserialize(const uint8_t* data, size_t size, Fields&... fields) {
    PacketHeader header;
    ::qar::deserialize(data, size, header);
    if (header.type != Type) {
      serialization_detail::throwUnexpectedPacketType(header.type, Namespace.c_str(), Name.c_str(), Type);
    }
    if constexpr (kIsLegacy) {
      deserializeAllPrammPacketData(data, size, fields...);
    } else {
      verifyPacketVersion(data, size, Version);
      deserializeAllPacketData(data, size, fields...);
    }
  }

  static void deserialize(const std::vector<uint8_t>& bytes, Fields&... fields) {
    deserialize(bytes.data(), bytes.size(), fields...);
  }

  static void deserialize(const NetworkPacket& packet, Fields&... fields) {
    deserialize(packet.data(), packet.size(), fields...);
  }
};

// Several versions of one message under one name; see the header comment.
template <class First, class... Others>
struct Message : First, Others... {
  static_assert(((Others::kType == First::kType) && ...), "all versions of a message share its type");
  static constexpr uint32_t kType = First::kType;

  using First::build;
  using First::dataLength;
  using First::deserialize;
  using First::serialize;
  using Others::build...;
  using Others::dataLength...;
  using Others::deserialize...;
  using Others::serialize...;
};

}  // namespace qar
