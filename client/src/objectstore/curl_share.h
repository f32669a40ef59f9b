// The libcurl handles of the S3 clients, and what they share.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace qar {

// A pool of idle libcurl easy handles, with the open keep-alive connections each keeps, and a share
// object holding the DNS cache and the TLS sessions of them all. Every link, and every rotated token,
// has an S3 client of its own; taking handles from one pool lets a GET of another object, or one
// signed with other credentials, go out on a connection an earlier GET left open instead of on a new
// TCP and TLS connection. The connection cache itself is not shared between handles: libcurl does not
// make that safe for handles used on several threads at once, while a handle used by one thread at a
// time keeps its own connections safely.
//
// Owns the idle handles, the share object and the mutexes libcurl locks it with. Any thread may call
// any member; a handle taken is the caller's alone until it is given back. Must outlive every handle
// it gave out (the S3 clients hold it by shared_ptr). The constructor throws Exception when libcurl
// cannot make or set up the share object, takeHandle when it cannot make a handle.
class CurlShare {
 public:
  static constexpr size_t kDefaultMaxIdleHandles = 16;

  explicit CurlShare(size_t maxIdleHandles = kDefaultMaxIdleHandles);
  ~CurlShare();

  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  // The most recently given back idle handle, else a new one. Its options are the last user's: the
  // caller resets them and sets CURLOPT_SHARE to share().
  void* takeHandle();
  // Keeps the handle (and its connections) for the next request, or cleans it up when enough are idle.
  void giveBack(void* handle);

  // The CURLSH* to set as CURLOPT_SHARE.
  void* share() const { return share_; }

 private:
  // One per kind of shared data (libcurl's curl_lock_data values stay below this).
  static constexpr int kLockKinds = 16;
  std::mutex mutexes_[kLockKinds];
  void* share_ = nullptr;
  const size_t maxIdleHandles_;
  std::mutex idleMutex_;
  std::vector<void*> idle_;
};

}  // namespace qar
