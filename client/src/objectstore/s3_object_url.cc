/*
 * Builds an object's URL from the client configuration, bucket and key. The endpoint is first
 * split into a scheme prefix and a host, then the bucket goes either before the host or into the
 * path, depending on the requested style and on whether its name can be part of a host name. The
 * functions keep no state.
 */
#include "objectstore/s3_object_url.h"

#include <cctype>

namespace qar {

namespace {

constexpr char kUsEast1[] = "us-east-1";

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

bool looksLikeIpv4(const std::string& text) {
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  return dots == 3;
}

std::string schemePrefix(Http::Scheme scheme) {
  return scheme == Http::Scheme::HTTP ? "http://" : "https://";
}

}  // namespace

std::string signingRegion(const std::string& region) {
  return region.empty() ? kUsEast1 : region;
}

bool isDnsCompatibleBucketName(const std::string& bucket) {
  // The length check comes first, so front() and back() below never meet an empty string.
  if (bucket.size() < 3 || bucket.size() > 63 || looksLikeIpv4(bucket)) {
    return false;
  }
  for (unsigned char c : bucket) {
    if (!(std::islower(c) != 0 || std::isdigit(c) != 0 || c == '.' || c == '-')) {
      return false;
    }
  }
  auto alnum = [](unsigned char c) { return std::islower(c) != 0 || std::isdigit(c) != 0; };
  return alnum(bucket.front()) && alnum(bucket.back()) && bucket.find("..") == std::string::npos;
}

std::string encodeS3Key(const std::string& key) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (unsigned char c : key) {
    if (isUnreserved(c) || c == '/') {
      out += static_cast<char>(c);
    } else {
      // One byte gives three characters: 0xC3 becomes '%', then 'C' (12) and '3'. A '%' in the key
      // is encoded as well, so the key must arrive unencoded.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string s3ObjectUrl(const ClientConfiguration& configuration, bool usePathStyle, const std::string& bucket,
                        const std::string& key) {
  std::string prefix;
  std::string host;
  const std::string& endpoint = configuration.endpointOverride;
  const size_t separator = endpoint.find("://");
  if (separator != std::string::npos) {
    prefix = endpoint.substr(0, separator + 3);
    host = endpoint.substr(separator + 3);
  } else {
    prefix = schemePrefix(configuration.scheme);
    if (!endpoint.empty()) {
      host = endpoint;
    } else {
      const std::string region = signingRegion(configuration.region);
      host = region == kUsEast1 ? "s3.amazonaws.com" : "s3." + region + ".amazonaws.com";
    }
  }
  // The path brings its own leading '/', so one left on the host would be doubled.
  while (!host.empty() && host.back() == '/') {
    host.pop_back();
  }
  const std::string path = "/" + encodeS3Key(key);
  if (usePathStyle || !isDnsCompatibleBucketName(bucket)) {
    return prefix + host + "/" + encodeS3Key(bucket) + path;
  }
  // The bucket needs no encoding here: a name that passed the check holds only unreserved
  // characters.
  return prefix + bucket + "." + host + path;
}

}  // namespace qar
