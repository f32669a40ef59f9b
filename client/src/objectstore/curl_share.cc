/*
 * Lends out libcurl easy handles and takes them back, while one share object lets them use common
 * DNS and TLS session data. The constructor installs the lock callbacks, through which libcurl
 * locks that data itself during transfers. The idle list has its own mutex, held only for the list
 * operations.
 */
#include "objectstore/curl_share.h"

#include <curl/curl.h>

#include <string>

#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

static_assert(CURL_LOCK_DATA_LAST <= 16, "a mutex for every kind of data libcurl shares");

// The share's user data is its array of mutexes, one per kind of data.
void lockData(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* mutexes) {
  // Shared and exclusive access both lock exclusively, since a std::mutex has no shared mode.
  static_cast<std::mutex*>(mutexes)[data].lock();
}

void unlockData(CURL* /*handle*/, curl_lock_data data, void* mutexes) {
  static_cast<std::mutex*>(mutexes)[data].unlock();
}

}  // namespace

CurlShare::CurlShare(size_t maxIdleHandles) : maxIdleHandles_(maxIdleHandles) {
  CURLSH* share = ::curl_share_init();
  if (share == nullptr) {
    throw Exception("could not create a libcurl share object");
  }
  share_ = share;
  CURLSHcode code = ::curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(mutexes_));
  if (code == CURLSHE_OK) code = ::curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lockData);
  if (code == CURLSHE_OK) code = ::curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlockData);
  for (curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (code == CURLSHE_OK) code = ::curl_share_setopt(share, CURLSHOPT_SHARE, data);
  }
  // A throwing constructor never runs the destructor, so the share must be released here.
  if (code != CURLSHE_OK) {
    ::curl_share_cleanup(share);
    throw Exception(std::string("could not set up a libcurl share object: ") + ::curl_share_strerror(code));
  }
}

// Takes no lock and cleans up only the idle handles, so none may still be lent out.
CurlShare::~CurlShare() {
  // The handles first: the share may not go while a handle still carries it.
  for (void* handle : idle_) {
    ::curl_easy_cleanup(static_cast<CURL*>(handle));
  }
  ::curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void* CurlShare::takeHandle() {
  {
    std::lock_guard<std::mutex> lock(idleMutex_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  CURL* handle = ::curl_easy_init();
  if (handle == nullptr) {
    throw Exception("could not create a libcurl handle");
  }
  return handle;
}

void CurlShare::giveBack(void* handle) {
  {
    std::lock_guard<std::mutex> lock(idleMutex_);
    // With a limit of 16, a handle returned when 16 are idle is closed, after the lock is
    // released.
    if (idle_.size() < maxIdleHandles_) {
      idle_.push_back(handle);
      return;
    }
  }
  ::curl_easy_cleanup(static_cast<CURL*>(handle));
}

}  // namespace qar
