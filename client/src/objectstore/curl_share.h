// One libcurl connection cache for every S3 client of the process.
#pragma once

#include <mutex>

namespace qar {

// A libcurl share object holding the connection cache, the DNS cache and the TLS sessions. Handles
// that carry it (CURLOPT_SHARE) take their connections from one pool, so a GET of another object, or
// one signed with other credentials (each link, and each rotated token, has an S3 client of its own),
// reuses an idle keep-alive connection to the store instead of opening a new TCP and TLS connection.
//
// Owns the share object and the mutexes libcurl locks it with. Any thread may use handles that carry
// it; libcurl locks around every access. Must outlive every handle that carries it (the S3 clients
// hold it by shared_ptr and clean their handles up first). The constructor throws Exception when
// libcurl cannot make or set up the share object.
class CurlShare {
 public:
  CurlShare();
  ~CurlShare();

  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  // The CURLSH* to set as CURLOPT_SHARE.
  void* handle() const { return share_; }

 private:
  // One per kind of shared data (libcurl's curl_lock_data values stay below this).
  static constexpr int kLockKinds = 16;
  std::mutex mutexes_[kLockKinds];
  void* share_ = nullptr;
};

}  // namespace qar
