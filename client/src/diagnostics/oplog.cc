#include "diagnostics/oplog.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

namespace qar {

namespace {

std::string timestampNow() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char text[64];
  const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + length, sizeof(text) - length, ".%06ld", static_cast<long>(tv.tv_usec));
  return text;
}

}  // namespace

Oplog<char>::Oplog(uint64_t capacity) : capacity_(capacity) {}

void Oplog<char>::enableInMemoryOplog() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!contents_) contents_ = std::make_unique<TailBuffer>(2 * capacity_);
}

bool Oplog<char>::isActive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contents_ != nullptr;
}

void Oplog<char>::addEntry(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!contents_) return;
  const std::string text = timestampNow() + " " + line + getNewLine();
  contents_->append(text.data(), text.size());
}

std::string Oplog<char>::inMemoryTail() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!contents_) return "";
  const uint64_t total = contents_->total();
  const uint64_t held = total < contents_->capacity() ? total : contents_->capacity();
  std::string text(held, '\0');
  text.resize(contents_->get(total - held, held, text.data()));
  return text;
}

}  // namespace qar
