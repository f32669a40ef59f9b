#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "qar_common/core/massert.h"

namespace qar {

// ElementEraserGuard stands for one element that a component registered in a longer-lived
// service's list (session routines, periodic packets, operations in flight). It owns the decision
// of what happens to that element when the guard dies: the registering component calls enable()
// (destroying the guard removes the element, under the list's mutex when it has one, then runs the
// on-erase callback outside that mutex) or keepForever() (the element stays). Deciding never or
// twice is a programming error that ends the process through the assertion check.
// One thread at a time uses a guard. Nothing throws; an exception from the callback ends the
// process.
template <typename Collection>
class ElementEraserGuard {
 public:
  using Iterator = typename Collection::iterator;

  enum class Status { kUnknown = 0,
                      kKeptForever = 1,
                      kEraseOnDestruction = 2 };

  ElementEraserGuard(Collection& collection, Iterator iterator, std::mutex* mutex,
                     std::function<void()> onErase = {})
      : collection_(collection), iterator_(iterator), mutex_(mutex), onErase_(std::move(onErase)) {
    massert(iterator_ != collection_.end());
  }

  // The moved-from guard is left kept forever, so it removes nothing.
  ElementEraserGuard(ElementEraserGuard&& other) noexcept
      : collection_(other.collection_),
        iterator_(other.iterator_),
        mutex_(other.mutex_),
        onErase_(std::move(other.onErase_)),
        status_(other.status_) {
    other.status_ = Status::kKeptForever;
  }

  ElementEraserGuard(const ElementEraserGuard&) = delete;
  ElementEraserGuard& operator=(const ElementEraserGuard&) = delete;
  ElementEraserGuard& operator=(ElementEraserGuard&&) = delete;

  ~ElementEraserGuard() {
    massert(status_ != Status::kUnknown);
    if (status_ != Status::kEraseOnDestruction) {
      return;
    }
    if (mutex_ != nullptr) {
      std::lock_guard<std::mutex> lock(*mutex_);
      collection_.erase(iterator_);
    } else {
      collection_.erase(iterator_);
    }
    if (onErase_) {
      onErase_();
    }
  }

  ElementEraserGuard& enable() {
    massert(status_ == Status::kUnknown);
    status_ = Status::kEraseOnDestruction;
    return *this;
  }

  void keepForever() {
    massert(status_ == Status::kUnknown);
    status_ = Status::kKeptForever;
  }

 private:
  Collection& collection_;
  Iterator iterator_;
  std::mutex* mutex_;
  std::function<void()> onErase_;
  Status status_ = Status::kUnknown;
};

}  // namespace qar
