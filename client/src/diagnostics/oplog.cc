#include "diagnostics/oplog.h"

#include "qar_common/core/logging.h"

namespace qar {

Oplog<char>::Oplog(uint64_t capacity) : capacity_(capacity) {}

void Oplog<char>::enableInMemoryOplog() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!contents_) contents_ = std::make_unique<TailBuffer>(2 * capacity_);
  active_.store(true, std::memory_order_release);
}

void Oplog<char>::addEntry(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!contents_) return;
  const std::string text = timestampString(TimePrecision::kMicroseconds) + " " + line + getNewLine();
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
