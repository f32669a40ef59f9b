#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "master/master_exceptions.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/qar_status.h"

namespace qar {

// A master's reply to one request, and the server that sent it.
struct MasterReply {
  NetworkPacket packet;
  std::string uuid;
};

// The rules by which master operations tell a status from data in a reply, one helper per rule.
//
// Every helper decodes through the reply readers of the message catalogue. A reader that throws an
// Exception (wrong type, wrong version, wrong length, a bad enumeration value) makes the decoder
// report the answering server as faulty through its sink before the exception goes on, so that the
// session drops that link. Statuses returned by the master are thrown as QarError (or returned,
// where a rule lets the caller take one as an answer), never reported.
//
// Owns nothing but the sink; borrows the reply. One thread at a time; a decoder lives for one
// operation.
class MasterReplyDecoder {
 public:
  using ProtocolErrorSink = std::function<void(const std::string& uuid)>;

  // The inode of the volume's root directory.
  static constexpr uint32_t kRootInode = 1;

  MasterReplyDecoder(const MasterReply& reply, ProtocolErrorSink sink)
      : reply_(reply), sink_(std::move(sink)) {}

  const NetworkPacket& packet() const { return reply_.packet; }

  // The packet version of a new-style reply: the u32 right after the header. A reply too short to
  // hold it fails with IncorrectDeserializationException and is not reported as faulty.
  uint32_t version() const;

  // A legacy reply whose header declares fewer than 6 data bytes is the status form.
  bool isLegacyStatusForm() const;

  // Runs a reader; an Exception from it reports the server and is rethrown.
  template <class F>
  auto decode(F&& read) const -> decltype(read()) {
    try {
      return read();
    } catch (const Exception&) {
      reportFaulty();
      throw;
    }
  }

  // Reads the status form with Reader (message id, then status).
  template <class Reader>
  QarStatus status() const {
    return decode([this] {
      uint32_t messageId = 0;
      QarStatus status = kOk;
      Reader::deserialize(reply_.packet, messageId, status);
      return status;
    });
  }

  // Rule of status-only replies: kOk is success, anything else is thrown.
  template <class Reader>
  void expectOk() const {
    const QarStatus received = status<Reader>();
    if (received != kOk) {
      throw QarError(received);
    }
  }

  // Rule of a status standing where data was expected: thrown whatever its value, kOk included.
  template <class Reader>
  [[noreturn]] void throwStatus() const {
    throw QarError(status<Reader>());
  }

  // Rule of legacy replies with data: below 6 data bytes the status is thrown, otherwise `read`
  // decodes the data form.
  template <class StatusReader, class F>
  auto legacyData(F&& read) const -> decltype(read()) {
    if (isLegacyStatusForm()) {
      throwStatus<StatusReader>();
    }
    return decode(std::forward<F>(read));
  }

  // Rule of new-style replies whose data versions are listed and every other version is a status:
  // a version in `dataVersions` goes to `read` (given the version), any other to the status reader,
  // which requires version 0.
  template <class StatusReader, class F>
  auto listedData(std::initializer_list<uint32_t> dataVersions, F&& read) const
      -> decltype(read(uint32_t{})) {
    if (const std::optional<uint32_t> received = listedVersion(dataVersions)) {
      return decode([&] { return read(*received); });
    }
    throwStatus<StatusReader>();
  }

  // listedData for a caller to whom one status is an answer rather than a failure: data comes back
  // as kOk with what `read` gave in `out`; the status form carrying `answered` comes back as that
  // status with `out` untouched; every other status, kOk included, is thrown as by listedData.
  // `answered` must not be kOk, which would make a status look like data.
  template <class StatusReader, class T, class F>
  QarStatus listedDataOr(QarStatus answered, std::initializer_list<uint32_t> dataVersions, T& out,
                         F&& read) const {
    if (const std::optional<uint32_t> received = listedVersion(dataVersions)) {
      out = decode([&] { return read(*received); });
      return kOk;
    }
    const QarStatus received = status<StatusReader>();
    if (received != answered || received == kOk) {
      throw QarError(received);
    }
    return received;
  }

  // Rule of new-style replies whose version 0 is the status and every other version is data:
  // version 0 is thrown, any other goes to `read`, whose reader requires its own version.
  template <class StatusReader, class F>
  auto statusAtZero(F&& read) const -> decltype(read()) {
    if (version() == 0) {
      throwStatus<StatusReader>();
    }
    return decode(std::forward<F>(read));
  }

  // A node that a reply names as an entry of a directory. Inode 0 is no node and inode 1, the
  // volume's root, is nobody's entry: either throws IncorrectDeserializationException, which
  // decode() reports as the server's fault. `rootAllowed` lets 1 through for a path that may
  // resolve to the root itself.
  static void checkEntryInode(uint32_t inode, bool rootAllowed = false);

  // Rule of replies without a status form: everything goes to `read`.
  template <class F>
  auto dataOnly(F&& read) const -> decltype(read()) {
    return decode(std::forward<F>(read));
  }

 private:
  // The version of the reply when `dataVersions` lists it.
  std::optional<uint32_t> listedVersion(std::initializer_list<uint32_t> dataVersions) const;
  void reportFaulty() const;

  const MasterReply& reply_;
  ProtocolErrorSink sink_;
};

// Runs one operation and wraps every Exception that escapes it into MasterClientException
// "MasterClient::<operation> failed" with the cause chained; QarError and QarDetailedError pass
// through untouched.
template <class F>
auto wrapMasterOperation(const char* operation, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Exception& e) {
    throw MasterClientException(std::string("MasterClient::") + operation + " failed", e);
  }
}

}  // namespace qar
