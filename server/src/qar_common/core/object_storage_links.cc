/*
 * Implements object-storage links: ownership of their metadata, their wire form, and the one-line
 * text form of the metadata. The provider value decides whether metadata is read, copied or
 * compared, so the methods consult it before they touch the pointer. Text goes out through escape
 * and comes back through unescape, with one order table serving both directions.
 */
#include "qar_common/core/object_storage_links.h"

#include <limits>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/string_utils.h"

namespace qar {

namespace {

// The text form swaps the third and fourth strings.
constexpr std::array<size_t, 5> kTextOrder{0, 1, 3, 2, 4};

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return 0;
}

}  // namespace

std::string ObjectStorageLink::AmazonS3Metadata::serializeToString() const {
  std::string text;
  for (size_t i = 0; i < kTextOrder.size(); ++i) {
    if (i > 0) {
      text += ' ';
    }
    // Here i is the place in the text and kTextOrder[i] the index in wire order, so the third
    // piece is strings[3].
    text += escape(strings[kTextOrder[i]]);
  }
  return text;
}

ObjectStorageLink::AmazonS3Metadata ObjectStorageLink::AmazonS3Metadata::deserializeFromString(
    const std::string& text) {
  // Empty pieces are kept because two blanks in a row stand for an empty string, and the split is
  // unbounded so that a sixth piece is counted and refused.
  const std::vector<std::string> pieces =
      tokenize(text, " ", OmitEmptyTokens::kNo, std::numeric_limits<unsigned long>::max());
  if (pieces.size() != kTextOrder.size()) {
    throw ParseException("exactly 5 fields expected, but got " + std::to_string(pieces.size()));
  }
  AmazonS3Metadata metadata;
  for (size_t i = 0; i < kTextOrder.size(); ++i) {
    metadata.strings[kTextOrder[i]] = unescape(pieces[i]);
  }
  return metadata;
}

ObjectStorageLink::ObjectStorageLink(std::string linkKey, AmazonS3Metadata metadata)
    : key(std::move(linkKey)),
      provider_(ObjectStorageProvider::kAmazonS3),
      metadata_(std::make_unique<AmazonS3Metadata>(std::move(metadata))) {}

// The owning pointer cannot be copied, so the metadata is cloned. A link without a provider has
// none, and asking for it would stop at the massert.
ObjectStorageLink::ObjectStorageLink(const ObjectStorageLink& other) : key(other.key), provider_(other.provider_) {
  if (provider_ == ObjectStorageProvider::kAmazonS3) {
    metadata_ = std::make_unique<AmazonS3Metadata>(other.getAmazonS3Metadata());
  }
}

ObjectStorageLink& ObjectStorageLink::operator=(const ObjectStorageLink& other) {
  if (this != &other) {
    // The copy is finished before this link changes, so a failed allocation leaves the old value
    // in place.
    ObjectStorageLink copy(other);
    *this = std::move(copy);
  }
  return *this;
}

const ObjectStorageLink::AmazonS3Metadata& ObjectStorageLink::getAmazonS3Metadata() const {
  massert(provider_ == ObjectStorageProvider::kAmazonS3);
  return static_cast<const AmazonS3Metadata&>(*metadata_);
}

// Must count the same parts that serialize writes, since buffers are sized from it.
uint32_t ObjectStorageLink::serializedSize() const {
  return ::qar::serializedSize(key) + ::qar::serializedSize(provider_) + ::qar::serializedSize(getAmazonS3Metadata());
}

void ObjectStorageLink::serialize(uint8_t** destination) const {
  const AmazonS3Metadata& metadata = getAmazonS3Metadata();
  ::qar::serialize(destination, key);
  ::qar::serialize(destination, provider_);
  ::qar::serialize(destination, metadata);
}

void ObjectStorageLink::deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer) {
  // Everything is read into locals first, so a throw midway leaves the link as it was.
  std::string receivedKey;
  ::qar::deserialize(source, bytesLeftInBuffer, receivedKey);
  ObjectStorageProvider provider{};
  ::qar::deserialize(source, bytesLeftInBuffer, provider);
  // The enum reader has already thrown for bytes of 2 or more, so the value caught here is 0.
  if (provider != ObjectStorageProvider::kAmazonS3) {
    throw IncorrectDeserializationException("Unknown object storage provider " +
                                            std::to_string(static_cast<unsigned>(provider)));
  }
  auto metadata = std::make_unique<AmazonS3Metadata>();
  ::qar::deserialize(source, bytesLeftInBuffer, *metadata);
  key = std::move(receivedKey);
  provider_ = provider;
  metadata_ = std::move(metadata);
}

bool ObjectStorageLink::operator==(const ObjectStorageLink& other) const {
  if (key != other.key || provider_ != other.provider_) {
    return false;
  }
  // Links without a provider are equal by key alone; the test order keeps them away from the
  // massert in getAmazonS3Metadata.
  return provider_ != ObjectStorageProvider::kAmazonS3 || getAmazonS3Metadata() == other.getAmazonS3Metadata();
}

std::string unescape(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      result += text[i];
      continue;
    }
    if (i + 2 >= text.size()) {
      break;  // an escape cut off by the end of the text gives nothing
    }
    // For example "%4a" gives 4 * 16 + 0 = 64, which is '@'.
    result += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
    // Together with the loop's own step this passes the whole escape, so a decoded '%' is not
    // decoded again.
    i += 2;
  }
  return result;
}

}  // namespace qar
