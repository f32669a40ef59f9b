#pragma once

// Object-storage links: where the data of a file that the master moved to an S3-compatible object
// store lives, the records around them (link details, the detailed status of their replies, the
// access information for reading an object), and the six master messages that carry them.
//
// The client interprets none of the provider metadata: it passes links between tools and the
// master unchanged. Failures that the master reports arrive as QarDetailedStatus, which callers
// throw as QarDetailedError (makeObjectStorageStub answers with a plain status instead).
//
// Plain values and declarations (see message.h); no shared state, any thread. Readers throw
// IncorrectDeserializationException (ObjectStorageProviderOutOfRangeException for a provider byte
// of 2 or more); the text parser throws ParseException.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qar_common/core/message.h"
#include "qar_common/core/status_reply.h"

namespace qar {

// The kind of object store. A default link has the value 0, which names no provider and is refused
// on the wire.
enum class ObjectStorageProvider : uint8_t {
  kAmazonS3 = 1,
};
QAR_DECLARE_ENUM_READER(ObjectStorageProvider, 2, ObjectStorageProviderOutOfRangeException)

// Where a file's data lives in object storage: the link's key, its provider and the provider's
// metadata, which the link owns. Wire form: key (string), provider byte, then the metadata (five
// strings for kAmazonS3, the only provider with metadata).
class ObjectStorageLink {
 public:
  // The polymorphic base of provider metadata.
  struct Metadata {
    virtual ~Metadata() = default;
  };

  // Five strings, opaque to the client, in their wire order.
  struct AmazonS3Metadata : Metadata {
    AmazonS3Metadata() = default;
    explicit AmazonS3Metadata(std::array<std::string, 5> metadataStrings) : strings(std::move(metadataStrings)) {}

    // One line: the five strings escaped (escape() of string_utils.h) and joined by single blanks
    // in the order 1, 2, 4, 3, 5.
    std::string serializeToString() const;
    // Parses that line; anything but exactly five blank-separated pieces throws ParseException
    // "exactly 5 fields expected, but got <n>".
    static AmazonS3Metadata deserializeFromString(const std::string& text);

    std::array<std::string, 5> strings;

    QAR_SERIALIZABLE_FIELDS(strings[0], strings[1], strings[2], strings[3], strings[4])
    bool operator==(const AmazonS3Metadata& other) const { return strings == other.strings; }
  };

  static constexpr uint32_t kMinSerializedSize = 31;

  ObjectStorageLink() = default;
  ObjectStorageLink(std::string linkKey, AmazonS3Metadata metadata);
  ObjectStorageLink(const ObjectStorageLink& other);
  ObjectStorageLink(ObjectStorageLink&&) noexcept = default;
  ObjectStorageLink& operator=(const ObjectStorageLink& other);
  ObjectStorageLink& operator=(ObjectStorageLink&&) noexcept = default;

  ObjectStorageProvider provider() const { return provider_; }

  // Requires provider() == kAmazonS3 (a link read from the wire always has it).
  const AmazonS3Metadata& getAmazonS3Metadata() const;

  // Require provider() == kAmazonS3. The size is 31 plus the lengths of the six strings.
  uint32_t serializedSize() const;
  void serialize(uint8_t** destination) const;
  // Reads the key and the provider (refusing every provider but kAmazonS3 with "Unknown object
  // storage provider <n>"), then the metadata, which replaces the link's previous metadata.
  void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer);

  bool operator==(const ObjectStorageLink& other) const;

  std::string key;

 private:
  ObjectStorageProvider provider_{};
  std::unique_ptr<Metadata> metadata_;
};

// The inverse of escape(): "%" and two hexadecimal digits give one byte, whose digits "0".."9" and
// "A".."F" count as they read and every other character (lower-case letters included) counts 0;
// an escape cut off by the end of the text gives nothing. Never fails.
std::string unescape(const std::string& text);

// A link as the master reports it to tools; the client passes it on without reading it.
struct ObjectStorageLinkDetails {
  std::string text;
  ObjectStorageLink link;
  uint64_t firstNumber = 0;
  uint64_t secondNumber = 0;

  QAR_SERIALIZABLE_FIELDS(text, link, firstNumber, secondNumber)
  bool operator==(const ObjectStorageLinkDetails&) const = default;
};

// The failure form of the object-storage link replies: a status with the server's message (first)
// and detail (second). A status byte of kStatusCount or more reads as kStatusCount.
struct QarDetailedStatus {
  QarStatus status = QarStatus::kOk;
  std::string first;
  std::string second;

  QAR_SERIALIZABLE_FIELDS(status, first, second)
  bool operator==(const QarDetailedStatus&) const = default;
};

// Temporary credentials for reading one object; renewal is due 1 second before `expiration`
// (milliseconds since 1970-01-01 00:00 UTC).
struct AwsTemporaryCredentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;
  uint64_t expiration = 0;

  QAR_SERIALIZABLE_FIELDS(accessKeyId, secretAccessKey, sessionToken, expiration)
  bool operator==(const AwsTemporaryCredentials&) const = default;
};

// Where to read a file's object; an empty region keeps the S3 client's configured default.
struct AwsS3AccessInfo {
  std::string bucket;
  std::string region;
  AwsTemporaryCredentials credentials;

  QAR_SERIALIZABLE_FIELDS(bucket, region, credentials)
  bool operator==(const AwsS3AccessInfo&) const = default;
};

namespace cltoma {

// The u64 of these requests and the string map of findObjectStorageLinks are the tool's, unchanged.
using createObjectStorageLink =
    MessageVersion<"cltoma", "createObjectStorageLink", 4624, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                   uint32_t /*uid*/, uint32_t /*gid*/, uint64_t /*value*/,
                   ObjectStorageLink::AmazonS3Metadata /*metadata*/>;

using getObjectStorageLink = MessageVersion<"cltoma", "getObjectStorageLink", 4626, 0, uint32_t /*messageId*/,
                                            uint32_t /*inode*/, uint32_t /*uid*/, uint32_t /*gid*/>;

using deleteObjectStorageLink =
    MessageVersion<"cltoma", "deleteObjectStorageLink", 4628, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                   uint32_t /*uid*/, uint32_t /*gid*/, uint64_t /*value*/>;

using findObjectStorageLinks =
    MessageVersion<"cltoma", "findObjectStorageLinks", 4630, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                   uint32_t /*uid*/, uint32_t /*gid*/, uint64_t /*value*/,
                   std::map<std::string, std::string> /*filter*/>;

// The client always sends 0 in the u64.
using makeObjectStorageStub =
    MessageVersion<"cltoma", "makeObjectStorageStub", 4632, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                   uint32_t /*uid*/, uint32_t /*gid*/, uint64_t /*value*/>;

// The link name is that of a readObject reply.
using getObjectStorageLinkAccess = MessageVersion<"cltoma", "getObjectStorageLinkAccess", 4634, 0,
                                                  uint32_t /*messageId*/, std::string /*linkName*/>;

}  // namespace cltoma

namespace matocl {

// Every version-0 reply below but makeObjectStorageStub's carries a QarDetailedStatus; for the
// replies that also have a data version, the caller throws any version-0 reply as a failure.
struct createObjectStorageLink
    : Message<MessageVersion<"matocl", "createObjectStorageLink", 4625, 0, uint32_t /*messageId*/,
                             QarDetailedStatus>,
              MessageVersion<"matocl", "createObjectStorageLink", 4625, 1, uint32_t /*messageId*/,
                             ObjectStorageLinkDetails>> {};

struct getObjectStorageLink
    : Message<MessageVersion<"matocl", "getObjectStorageLink", 4627, 0, uint32_t /*messageId*/, QarDetailedStatus>,
              MessageVersion<"matocl", "getObjectStorageLink", 4627, 1, uint32_t /*messageId*/,
                             ObjectStorageLinkDetails>> {};

// kOk is success.
using deleteObjectStorageLink =
    MessageVersion<"matocl", "deleteObjectStorageLink", 4629, 0, uint32_t /*messageId*/, QarDetailedStatus>;

struct findObjectStorageLinks
    : Message<MessageVersion<"matocl", "findObjectStorageLinks", 4631, 0, uint32_t /*messageId*/,
                             QarDetailedStatus>,
              MessageVersion<"matocl", "findObjectStorageLinks", 4631, 1, uint32_t /*messageId*/,
                             std::vector<ObjectStorageLinkDetails>>> {};

// A plain status; 0 is success.
using makeObjectStorageStub = StatusReply<"matocl", "makeObjectStorageStub", 4633>;

struct getObjectStorageLinkAccess
    : Message<MessageVersion<"matocl", "getObjectStorageLinkAccess", 4635, 0, uint32_t /*messageId*/,
                             QarDetailedStatus>,
              MessageVersion<"matocl", "getObjectStorageLinkAccess", 4635, 1, uint32_t /*messageId*/,
                             AwsS3AccessInfo>> {};

}  // namespace matocl

}  // namespace qar
