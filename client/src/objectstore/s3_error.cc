/*
 * Reads the store's XML error body into an S3Error, renders the error as text and decides whether
 * asking again is pointless. The body is searched as plain text: an element is found by its exact
 * tags, cut out and then entity-decoded. The decision looks only at the flags and the response
 * code, not at the texts.
 */
#include "objectstore/s3_error.h"

#include <sstream>

namespace qar {

namespace {

std::string decodeEntities(const std::string& text) {
  static const struct {
    const char* entity;
    char character;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  // One pass, output not rescanned: "&amp;lt;" gives "&lt;", not "<". An unlisted entity is copied
  // unchanged.
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& e : kEntities) {
        const std::string entity = e.entity;
        if (text.compare(i, entity.size(), entity) == 0) {
          out += e.character;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      out += text[i++];
    }
  }
  return out;
}

// The text of the first <name>...</name> element, if any.
bool elementText(const std::string& body, const std::string& name, std::string& text) {
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  const size_t start = body.find(open);
  if (start == std::string::npos) {
    return false;
  }
  const size_t end = body.find(close, start + open.size());
  if (end == std::string::npos) {
    return false;
  }
  // Decoding comes after the cut, so escaped tags in the text cannot end the element early.
  text = decodeEntities(body.substr(start + open.size(), end - start - open.size()));
  return true;
}

}  // namespace

std::string S3Error::toString() const {
  std::ostringstream out;
  out << "HTTP response code: " << responseCode << "\n"
      << "Resolved remote host IP address: " << remoteHostIpAddress << "\n"
      << "Request ID: " << requestId << "\n"
      << "Exception name: " << exceptionName << "\n"
      << "Error message: " << message << "\n"
      << responseHeaders.size() << " response headers:";
  for (const auto& [name, value] : responseHeaders) {
    out << "\n"
        << name << " : " << value;
  }
  return out.str();
}

bool isRefusal(const S3Error& error) {
  const int code = error.responseCode;
  // Tested before permanent: a deadline may end an attempt that carries both flags, and that is no
  // refusal.
  if (error.timedOut) return false;
  if (error.permanent) return true;
  // A retryable 2xx, such as a short body, leaves here and never reaches the 2xx test below.
  if (error.retryable || code == S3Error::kNoResponse) return false;
  return (code >= 200 && code <= 299) || code == 301 || code == 308 ||
         (code >= 400 && code <= 499 && code != 408 && code != 429);
}

void parseS3ErrorBody(const std::string& body, S3Error& error) {
  // elementText writes only on a match, so an absent element keeps the field's earlier value.
  elementText(body, "Code", error.exceptionName);
  elementText(body, "Message", error.message);
  elementText(body, "RequestId", error.requestId);
}

}  // namespace qar
