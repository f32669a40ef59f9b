#pragma once

// Requests that carry caller-supplied names with a one-byte length.
//
// A PrammString<uint8_t> holds at most 255 bytes, and writing a longer one stops the program. So a
// request that carries such a name refuses a longer one before anything is built: the builder
// throws QarError(kNameTooLong) and leaves the buffer empty. NameCheckedRequest wraps a message
// declaration (message.h) with builders that do this for every PrammString<uint8_t> field, and for
// the string fields whose positions (counted from 0, message id included) are listed after it:
//
//   using mkdir = NameCheckedRequest<MessageVersion<"cltoma", "mkdir", 1418, 0, ...>>;
//   using rename = NameCheckedRequest<MessageVersion<"cltoma", "rename", 4428, 0, ...>, 4>;
//
// Stateless; any thread. Builders throw QarError for refused names; readers are those of the
// wrapped declaration.

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/message.h"
#include "qar_common/core/pramm_string.h"

namespace qar {

// The longest name that one length byte can count.
constexpr size_t kMaxLegacyNameLength = PrammString<uint8_t>::maxLength();

// Throws QarError(kNameTooLong) for a name longer than kMaxLegacyNameLength bytes.
inline void verifyLegacyNameLength(const std::string& name) {
  if (name.size() > kMaxLegacyNameLength) {
    throw QarError(QarStatus::kNameTooLong);
  }
}

namespace name_check_detail {
template <class T>
inline void verifyIfLegacyName(const T&) {}
inline void verifyIfLegacyName(const PrammString<uint8_t>& name) {
  verifyLegacyNameLength(name);
}
}  // namespace name_check_detail

template <class Declaration, size_t... ExtraNameFields>
struct NameCheckedRequest;

template <MessageName Namespace, MessageName Name, uint32_t Type, uint32_t Version, class... Fields,
          size_t... ExtraNameFields>
struct NameCheckedRequest<MessageVersion<Namespace, Name, Type, Version, Fields...>, ExtraNameFields...>
    : MessageVersion<Namespace, Name, Type, Version, Fields...> {
  using Declaration = MessageVersion<Namespace, Name, Type, Version, Fields...>;

  // Throws QarError(kNameTooLong) when any checked name is too long, the earlier fields first.
  static void verifyNames(const Fields&... fields) {
    (name_check_detail::verifyIfLegacyName(fields), ...);
    if constexpr (sizeof...(ExtraNameFields) > 0) {
      const auto all = std::tie(fields...);
      (verifyLegacyNameLength(std::get<ExtraNameFields>(all)), ...);
    }
  }

  static void serialize(std::vector<uint8_t>& buffer, const Fields&... fields) {
    verifyNames(fields...);
    Declaration::serialize(buffer, fields...);
  }

  static NetworkPacket build(const Fields&... fields) {
    verifyNames(fields...);
    return Declaration::build(fields...);
  }
};

}  // namespace qar
