// The address and the signing scope of one S3 object.
#pragma once

#include <string>

#include "objectstore/client_configuration.h"

namespace qar {

// The region S3 requests are signed for: `region`, or us-east-1 when it is empty.
std::string signingRegion(const std::string& region);

// Whether `bucket` can be a host-name label: 3 to 63 characters of lower-case letters, digits, '.'
// and '-', starting and ending with a letter or digit, no "..", not an IPv4 address.
bool isDnsCompatibleBucketName(const std::string& bucket);

// The key as it goes into the URL path: unreserved characters (letters, digits, '-', '.', '_', '~')
// and '/' kept, every other byte as %XX (upper-case hexadecimal). The request is signed over exactly
// this text.
std::string encodeS3Key(const std::string& key);

// The URL of the object:
// - the endpoint is the override (verbatim when it contains "://", else after "<scheme>://"), or,
//   without one, "<scheme>://s3.amazonaws.com" for us-east-1 (also for an empty region) and
//   "<scheme>://s3.<region>.amazonaws.com" for any other region;
// - path style ("<endpoint>/<bucket>/<key>") when asked for or when the bucket is no DNS name, else
//   virtual-hosted ("<bucket>." before the endpoint's host, then "/<key>").
// No state; any thread; throws only std::bad_alloc.
std::string s3ObjectUrl(const ClientConfiguration& configuration, bool usePathStyle, const std::string& bucket,
                        const std::string& key);

}  // namespace qar
