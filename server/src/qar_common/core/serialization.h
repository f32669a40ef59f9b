#pragma once

// The field encodings of the wire protocol and the generic packet writer and readers built on them.
//
// Every field type T has three free functions, found by overload resolution (and by ADL for types
// of other namespaces):
//
//   uint32_t serializedSize(const T& value);                 // bytes the value takes on the wire
//   void serialize(uint8_t** destination, const T& value);   // writes it, moves the cursor past it
//   void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, T& value);
//                                                            // reads it, moves the cursor, lowers
//                                                            // the count; throws on malformed data
//
// Provided here: every integral type (big-endian, its own size), bool, enumerations (one byte; see
// QAR_DECLARE_ENUM_READER) except CrcPolynomial (a u32, read without a range check), QarStatus,
// QarVersion, std::string (u32 length + 1, bytes, zero byte), std::vector (u32 count, elements),
// std::map (u32 count, pairs in key order), std::pair, PacketVersionTag<N> (nothing) and
// PacketHeader. PrammString and PrammVector (the legacy encodings) are in their own headers.
//
// A record is declared, not hand-coded, by listing its fields in wire order:
//
//   struct SharingInfo {
//     uint32_t accessMask = 0;
//     uint32_t shareMode = 7;
//     QAR_SERIALIZABLE_FIELDS(accessMask, shareMode)
//   };
//
// which gives it all three functions. A record whose encoding is not a plain field list provides
// the three functions itself, either as free functions next to the type or as the members
// `serializedSize() const`, `serialize(uint8_t**) const` and `deserialize(const uint8_t**,
// uint32_t&)`. Prefer the members: free functions are found only through the type's own namespace,
// and only when declared before the first use. A record may also give
// `static constexpr uint32_t kMinSerializedSize`, the fewest bytes any value takes, which makes
// counted containers of it refuse impossible counts sooner.
//
// Messages are declared on top of this in message.h. Readers never allocate more than the bytes
// they were given can justify: counts above kMaxDeserializedElementsCount, and counts that cannot
// fit into the bytes left, are refused before anything is allocated.
//
// All functions here are stateless and may run on any thread. Readers throw
// IncorrectDeserializationException (or a subclass for enumerations); writers throw nothing and
// stop the program on programming errors (sizes that disagree, non-empty targets).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qar_common/core/crc.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/packet_header.h"
#include "qar_common/core/qar_status.h"
#include "qar_common/core/qar_version.h"

namespace qar {

// Largest buffer any reader accepts (512 MiB).
constexpr uint32_t kMaxDeserializedBytesCount = 536870912;
// Largest count of a string, vector or map that a reader accepts.
constexpr uint32_t kMaxDeserializedElementsCount = 1000000;

// Marks, inside one writer's field list, which variant of a message the writer builds. Takes no
// bytes.
template <uint32_t N>
struct PacketVersionTag {
  static constexpr uint32_t kValue = N;
};

// Declares a record's fields in wire order inside its class body; see the header comment.
#define QAR_SERIALIZABLE_FIELDS(...)                           \
  auto serializationFields() { return std::tie(__VA_ARGS__); } \
  auto serializationFields() const { return std::tie(__VA_ARGS__); }

// Every enumeration that is read from the wire declares how many values it has, its name for the
// error text and the exception it throws beyond them, at global scope after the enumeration:
//
//   QAR_DECLARE_ENUM_READER(SugidClearMode, 7, SugidClearModeOutOfRangeException)
//
// A byte n at or above the count throws Exception("Bad SugidClearMode value = <n>"). Enumerations
// the client only writes need no declaration: any enumeration is written as one byte.
template <class Enum>
struct EnumWireRange;

#define QAR_DECLARE_ENUM_READER(Enum, valueCount, ExceptionClass) \
  template <>                                                     \
  struct EnumWireRange<Enum> {                                    \
    static constexpr unsigned kCount = (valueCount);              \
    static constexpr const char* kName = #Enum;                   \
    using Exception = ExceptionClass;                             \
  };

namespace serialization_detail {

[[noreturn]] void throwUnexpectedEndOfBuffer();
[[noreturn]] void throwTooMuchData();
[[noreturn]] void throwBufferLongerThanExpected();
[[noreturn]] void throwCorruptedBoolean();
[[noreturn]] void throwUntrustworthyStringSize();
[[noreturn]] void throwNotNullTerminatedString();
[[noreturn]] void throwUntrustworthyVectorSize();
[[noreturn]] void throwUntrustworthyMapSize();
[[noreturn]] void throwUnexpectedPacketVersion(uint32_t expected, uint32_t actual);
std::string badEnumValueMessage(const char* name, unsigned value);

template <class T, template <class...> class Template>
struct IsSpecialization : std::false_type {};
template <template <class...> class Template, class... Args>
struct IsSpecialization<Template<Args...>, Template> : std::true_type {};

template <class T>
struct IsPacketVersionTag : std::false_type {};
template <uint32_t N>
struct IsPacketVersionTag<PacketVersionTag<N>> : std::true_type {};

template <class T>
concept WireInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
concept FieldListRecord = requires(T& value, const T& constValue) {
  value.serializationFields();
  constValue.serializationFields();
};

template <class T>
concept MemberSerializable = requires(T& value, const T& constValue, uint8_t** destination,
                                      const uint8_t** source, uint32_t& bytesLeft) {
  { constValue.serializedSize() } -> std::convertible_to<uint32_t>;
  constValue.serialize(destination);
  value.deserialize(source, bytesLeft);
};

template <class Enum>
concept ReadableEnum = std::is_enum_v<Enum> && requires { EnumWireRange<Enum>::kCount; };

template <class T>
constexpr uint32_t minSerializedSize();

template <class Tuple, size_t... I>
constexpr uint32_t minSerializedSizeOfTuple(std::index_sequence<I...>) {
  return (0u + ... + minSerializedSize<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>());
}

// The fewest bytes any value of T takes on the wire, used to refuse counts that the bytes left
// cannot hold. Types we know nothing about are assumed to take at least one byte.
template <class T>
constexpr uint32_t minSerializedSize() {
  if constexpr (requires { T::kMinSerializedSize; }) {
    return T::kMinSerializedSize;
  } else if constexpr (IsPacketVersionTag<T>::value) {
    return 0;
  } else if constexpr (std::is_same_v<T, CrcPolynomial>) {
    return 4;
  } else if constexpr (std::is_same_v<T, bool> || std::is_enum_v<T>) {
    return 1;
  } else if constexpr (std::is_integral_v<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return 5;
  } else if constexpr (IsSpecialization<T, std::vector>::value || IsSpecialization<T, std::map>::value) {
    return 4;
  } else if constexpr (IsSpecialization<T, std::pair>::value) {
    return minSerializedSize<typename T::first_type>() + minSerializedSize<typename T::second_type>();
  } else if constexpr (FieldListRecord<T>) {
    using Fields = decltype(std::declval<const T&>().serializationFields());
    return minSerializedSizeOfTuple<Fields>(std::make_index_sequence<std::tuple_size_v<Fields>>());
  } else {
    return 1;
  }
}

// Refuses a count of elements that the bytes left cannot hold, before anything is allocated.
template <class T>
inline void verifyElementCount(uint32_t count, uint32_t bytesLeftInBuffer) {
  constexpr uint32_t elementSize = minSerializedSize<T>() > 0 ? minSerializedSize<T>() : 1;
  if (count > bytesLeftInBuffer / elementSize) {
    throwUnexpectedEndOfBuffer();
  }
}

template <class T>
inline void putBigEndian(uint8_t** destination, T value) {
  using U = std::make_unsigned_t<T>;
  U v = static_cast<U>(value);
  for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
    (*destination)[i] = static_cast<uint8_t>(v & 0xff);
    if constexpr (sizeof(T) > 1) {
      v >>= 8;
    }
  }
  *destination += sizeof(T);
}

template <class T>
inline T getBigEndian(const uint8_t* source) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    if constexpr (sizeof(T) > 1) {
      v = static_cast<U>(v << 8);
    }
    v = static_cast<U>(v | source[i]);
  }
  return static_cast<T>(v);
}

}  // namespace serialization_detail

// The end-of-buffer test made before every fixed-size value is read; the first argument only names
// the type whose size is needed.
template <class T>
inline void verifySize(const T&, uint32_t bytesLeftInBuffer) {
  if (bytesLeftInBuffer < sizeof(T)) {
    serialization_detail::throwUnexpectedEndOfBuffer();
  }
}

// ---- Declarations of the generic encodings, so that nested containers find each other. ----

template <serialization_detail::WireInteger T>
constexpr uint32_t serializedSize(const T&);
template <serialization_detail::WireInteger T>
void serialize(uint8_t** destination, const T& value);
template <serialization_detail::WireInteger T>
void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, T& value);

template <class T>
requires std::is_same_v<T, bool>
constexpr uint32_t serializedSize(const T&);
template <class T>
requires std::is_same_v<T, bool>
void serialize(uint8_t** destination, const T& value);
template <class T>
requires std::is_same_v<T, bool>
void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, T& value);

template <class Enum>
requires std::is_enum_v<Enum>
constexpr uint32_t serializedSize(const Enum&);
template <class Enum>
requires std::is_enum_v<Enum>
void serialize(uint8_t** destination, const Enum& value);
template <serialization_detail::ReadableEnum Enum>
void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, Enum& value);

uint32_t serializedSize(const CrcPolynomial&);
void serialize(uint8_t** destination, const CrcPolynomial& value);
void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, CrcPolynomial& value);

uint32_t serializedSize(const QarStatus&);
void serialize(uint8_t** destination, const QarStatus& value);
void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, QarStatus& value);

uint32_t serializedSize(const QarVersion&);
void serialize(uint8_t** destination, const QarVersion& value);
void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, QarVersion& value);

uint32_t serializedSize(const PacketHeader&);
void serialize(uint8_t** destination, const PacketHeader& value);
void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, PacketHeader& value);

uint32_t serializedSize(const std::string& value);
void serialize(uint8_t** destination, const std::string& value);
void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, std::string& value);

template <uint32_t N>
constexpr uint32_t serializedSize(const PacketVersionTag<N>&) { return 0; }
template <uint32_t N>
inline void serialize(uint8_t**, const PacketVersionTag<N>&) {}
template <uint32_t N>
inline void deserialize(const uint8_t**, uint32_t&, PacketVersionTag<N>&) {}

template <class T, class A>
uint32_t serializedSize(const std::vector<T, A>& vec);
template <class T, class A>
void serialize(uint8_t** destination, const std::vector<T, A>& vec);
template <class T, class A>
void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, std::vector<T, A>& vec);

template <class K, class V, class C, class A>
uint32_t serializedSize(const std::map<K, V, C, A>& map);
template <class K, class V, class C, class A>
void serialize(uint8_t** destination, const std::map<K, V, C, A>& map);
template <class K, class V, class C, class A>
void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, std::map<K, V, C, A>& map);

template <class T1, class T2>
uint32_t serializedSize(const std::pair<T1, T2>& pair);
template <class T1, class T2>
void serialize(uint8_t** destination, const std::pair<T1, T2>& pair);
template <class T1, class T2>
void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, std::pair<T1, T2>& pair);

template <serialization_detail::FieldListRecord T>
uint32_t serializedSize(const T& record);
template <serialization_detail::FieldListRecord T>
void serialize(uint8_t** destination, const T& record);
template <serialization_detail::FieldListRecord T>
void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, T& record);

template <serialization_detail::MemberSerializable T>
uint32_t serializedSize(const T& value);
template <serialization_detail::MemberSerializable T>
void serialize(uint8_t** destination, const T& value);
template <serialization_detail::MemberSerializable T>
void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, T& value);

// ---- Definitions. ----

template <serialization_detail::WireInteger T>
constexpr uint32_t serializedSize(const T&) {
  return sizeof(T);
}

template <serialization_detail::WireInteger T>
inline void serialize(uint8_t** destination, const T& value) {
  serialization_detail::putBigEndian(destination, value);
}

template <serialization_detail::WireInteger T>
inline void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, T& value) {
  verifySize(value, bytesLeftInBuffer);
  value = serialization_detail::getBigEndian<T>(*source);
  *source += sizeof(T);
  bytesLeftInBuffer -= sizeof(T);
}

template <class T>
requires std::is_same_v<T, bool>
constexpr uint32_t serializedSize(const T&) {
  return 1;
}

template <class T>
requires std::is_same_v<T, bool>
inline void serialize(uint8_t** destination, const T& value) {
  serialization_detail::putBigEndian<uint8_t>(destination, value ? 1 : 0);
}

template <class T>
requires std::is_same_v<T, bool>
inline void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, T& value) {
  uint8_t byte;
  deserialize(source, bytesLeftInBuffer, byte);
  if (byte > 1) {
    serialization_detail::throwCorruptedBoolean();
  }
  value = (byte == 1);
}

template <class Enum>
requires std::is_enum_v<Enum>
constexpr uint32_t serializedSize(const Enum&) {
  return 1;
}

template <class Enum>
requires std::is_enum_v<Enum>
inline void serialize(uint8_t** destination, const Enum& value) {
  serialization_detail::putBigEndian<uint8_t>(destination, static_cast<uint8_t>(value));
}

template <serialization_detail::ReadableEnum Enum>
inline void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, Enum& value) {
  uint8_t byte;
  deserialize(source, bytesLeftInBuffer, byte);
  if (byte >= EnumWireRange<Enum>::kCount) {
    using ExceptionClass = typename EnumWireRange<Enum>::Exception;
    throw ExceptionClass(serialization_detail::badEnumValueMessage(EnumWireRange<Enum>::kName, byte));
  }
  value = static_cast<Enum>(byte);
}

// The one enumeration that travels as a u32; any value is taken, qarCrc32 refuses unknown ones.
inline uint32_t serializedSize(const CrcPolynomial&) {
  return 4;
}

inline void serialize(uint8_t** destination, const CrcPolynomial& value) {
  serialization_detail::putBigEndian<uint32_t>(destination, static_cast<uint32_t>(value));
}

inline void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, CrcPolynomial& value) {
  uint32_t word;
  deserialize(source, bytesLeftInBuffer, word);
  value = static_cast<CrcPolynomial>(word);
}

inline uint32_t serializedSize(const QarStatus&) {
  return 1;
}

inline void serialize(uint8_t** destination, const QarStatus& value) {
  serialization_detail::putBigEndian<uint8_t>(destination, static_cast<uint8_t>(value));
}

inline void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, QarStatus& value) {
  uint8_t byte;
  deserialize(source, bytesLeftInBuffer, byte);
  value = static_cast<QarStatus>(byte < QarStatus::kStatusCount ? byte : uint8_t{QarStatus::kStatusCount});
}

inline uint32_t serializedSize(const PacketHeader&) {
  return PacketHeader::kSize;
}

inline void serialize(uint8_t** destination, const PacketHeader& value) {
  serialize(destination, value.type);
  serialize(destination, value.length);
}

inline void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, PacketHeader& value) {
  deserialize(source, bytesLeftInBuffer, value.type);
  deserialize(source, bytesLeftInBuffer, value.length);
}

inline uint32_t serializedSize(const std::string& value) {
  return static_cast<uint32_t>(4 + value.size() + 1);
}

template <class T, class A>
inline uint32_t serializedSize(const std::vector<T, A>& vec) {
  uint32_t size = 4;
  if constexpr (std::is_arithmetic_v<T>) {
    size += static_cast<uint32_t>(vec.size() * sizeof(T));
  } else {
    for (const T& element : vec) {
      size += serializedSize(element);
    }
  }
  return size;
}

template <class T, class A>
inline void serialize(uint8_t** destination, const std::vector<T, A>& vec) {
  serialize(destination, static_cast<uint32_t>(vec.size()));
  for (const T& element : vec) {
    serialize(destination, element);
  }
}

template <class T, class A>
inline void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, std::vector<T, A>& vec) {
  massert(vec.empty());
  uint32_t count;
  deserialize(source, bytesLeftInBuffer, count);
  if (count > kMaxDeserializedElementsCount) {
    serialization_detail::throwUntrustworthyVectorSize();
  }
  serialization_detail::verifyElementCount<T>(count, bytesLeftInBuffer);
  vec.resize(count);
  for (T& element : vec) {
    deserialize(source, bytesLeftInBuffer, element);
  }
}

template <class K, class V, class C, class A>
inline uint32_t serializedSize(const std::map<K, V, C, A>& map) {
  uint32_t size = 4;
  for (const auto& [key, value] : map) {
    size += serializedSize(key) + serializedSize(value);
  }
  return size;
}

template <class K, class V, class C, class A>
inline void serialize(uint8_t** destination, const std::map<K, V, C, A>& map) {
  serialize(destination, static_cast<uint32_t>(map.size()));
  for (const auto& [key, value] : map) {
    serialize(destination, key);
    serialize(destination, value);
  }
}

// A key that comes again keeps the value that came first.
template <class K, class V, class C, class A>
inline void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, std::map<K, V, C, A>& map) {
  massert(map.empty());
  uint32_t count;
  deserialize(source, bytesLeftInBuffer, count);
  if (count > kMaxDeserializedElementsCount) {
    serialization_detail::throwUntrustworthyMapSize();
  }
  serialization_detail::verifyElementCount<std::pair<K, V>>(count, bytesLeftInBuffer);
  for (uint32_t i = 0; i < count; ++i) {
    K key{};
    V value{};
    deserialize(source, bytesLeftInBuffer, key);
    deserialize(source, bytesLeftInBuffer, value);
    map.emplace(std::move(key), std::move(value));
  }
}

template <class T1, class T2>
inline uint32_t serializedSize(const std::pair<T1, T2>& pair) {
  return serializedSize(pair.first) + serializedSize(pair.second);
}

template <class T1, class T2>
inline void serialize(uint8_t** destination, const std::pair<T1, T2>& pair) {
  serialize(destination, pair.first);
  serialize(destination, pair.second);
}

template <class T1, class T2>
inline void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, std::pair<T1, T2>& pair) {
  deserialize(source, bytesLeftInBuffer, pair.first);
  deserialize(source, bytesLeftInBuffer, pair.second);
}

template <serialization_detail::FieldListRecord T>
inline uint32_t serializedSize(const T& record) {
  return std::apply([](const auto&... fields) { return (0u + ... + serializedSize(fields)); },
                    record.serializationFields());
}

template <serialization_detail::FieldListRecord T>
inline void serialize(uint8_t** destination, const T& record) {
  std::apply([destination](const auto&... fields) { (serialize(destination, fields), ...); },
             record.serializationFields());
}

template <serialization_detail::FieldListRecord T>
inline void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, T& record) {
  std::apply([source, &bytesLeftInBuffer](auto&... fields) { (deserialize(source, bytesLeftInBuffer, fields), ...); },
             record.serializationFields());
}

template <serialization_detail::MemberSerializable T>
inline uint32_t serializedSize(const T& value) {
  return value.serializedSize();
}

template <serialization_detail::MemberSerializable T>
inline void serialize(uint8_t** destination, const T& value) {
  value.serialize(destination);
}

template <serialization_detail::MemberSerializable T>
inline void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, T& value) {
  value.deserialize(source, bytesLeftInBuffer);
}

// For member functions that are themselves named serialize/deserialize and so hide these names.
namespace serialization_detail {
template <class T>
inline uint32_t fieldSize(const T& value) {
  return serializedSize(value);
}
template <class T>
inline void serializeField(uint8_t** destination, const T& value) {
  serialize(destination, value);
}
template <class T>
inline void deserializeField(const uint8_t** source, uint32_t& bytesLeftInBuffer, T& value) {
  deserialize(source, bytesLeftInBuffer, value);
}
}  // namespace serialization_detail

// ---- The generic packet writer and readers. ----

// Writes one whole packet into an empty buffer: the header exactly as given, then the fields. The
// header's length must equal the bytes that the fields take (for a new-style packet the version is
// the first field); a mismatch would desynchronise the peer's stream, so it stops the program.
template <class... T>
void serialize(std::vector<uint8_t>& buffer, const PacketHeader& header, const T&... fields) {
  massert(buffer.empty());
  const uint64_t dataLength = (uint64_t{0} + ... + serializedSize(fields));
  massert(header.length == dataLength);
  buffer.resize(PacketHeader::kSize + dataLength);
  uint8_t* destination = buffer.data();
  serialize(&destination, header);
  (serialize(&destination, fields), ...);
  massert(std::distance(buffer.data(), destination) == (int32_t)buffer.size());
}

// Buffer form: reads the fields in order from the start of the buffer and returns the bytes left
// after the last one. Fields are filled as they are read; after a failure callers drop them all.
template <class... T>
uint32_t deserialize(const uint8_t* data, size_t size, T&... fields) {
  if (size > kMaxDeserializedBytesCount) {
    serialization_detail::throwTooMuchData();
  }
  uint32_t bytesLeftInBuffer = static_cast<uint32_t>(size);
  (deserialize(&data, bytesLeftInBuffer, fields), ...);
  return bytesLeftInBuffer;
}

template <class... T>
uint32_t deserialize(const std::vector<uint8_t>& buffer, T&... fields) {
  return deserialize(buffer.data(), buffer.size(), fields...);
}

// Throws unless `size` bytes hold a whole header, and for a new-style packet its version.
void verifyPacketHeaderPresent(size_t size, bool withVersion);

// Throws unless the packet (header included) carries the expected packet version at offset 8.
void verifyPacketVersion(const uint8_t* data, size_t size, uint32_t expectedVersion);

// Reads every field of a new-style packet, from offset 12; bytes left after the last field fail.
template <class... T>
void deserializeAllPacketData(const uint8_t* data, size_t size, T&... fields) {
  verifyPacketHeaderPresent(size, true);
  const uint32_t bytesLeft = deserialize(data + PacketHeader::kSize + 4, size - PacketHeader::kSize - 4, fields...);
  if (bytesLeft != 0) {
    serialization_detail::throwBufferLongerThanExpected();
  }
}

template <class... T>
void deserializeAllPacketData(const std::vector<uint8_t>& buffer, T&... fields) {
  deserializeAllPacketData(buffer.data(), buffer.size(), fields...);
}

// Reads every field of a legacy packet, from offset 8; bytes left after the last field fail.
template <class... T>
void deserializeAllPrammPacketData(const uint8_t* data, size_t size, T&... fields) {
  verifyPacketHeaderPresent(size, false);
  const uint32_t bytesLeft = deserialize(data + PacketHeader::kSize, size - PacketHeader::kSize, fields...);
  if (bytesLeft != 0) {
    serialization_detail::throwBufferLongerThanExpected();
  }
}

template <class... T>
void deserializeAllPrammPacketData(const std::vector<uint8_t>& buffer, T&... fields) {
  deserializeAllPrammPacketData(buffer.data(), buffer.size(), fields...);
}

}  // namespace qar
