/*
 * Counts unreported subtasks in a state shared with the splitter; the count starts at 1 for the
 * owner, so finished subtasks alone can't bring it to 0 before release().
 */
#include "write/task_splitter.h"

#include <utility>

#include "qar_common/core/massert.h"

namespace qar {

void TaskSplitter::Subtask::done() const {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(sharedState_->mutex);
    massert(sharedState_->tasksPending > 0);
    last = --sharedState_->tasksPending == 0;
  }
  if (last) {
    // Outside the lock: the callback may take other locks, and nobody else touches it any more.
    std::function<void()> callback = std::move(sharedState_->callback);
    callback();
  }
}

TaskSplitter::TaskSplitter(std::function<void()> callback)
    : sharedState_(std::make_shared<SharedState>()) {
  sharedState_->callback = std::move(callback);
  ownSubtask_.emplace(Subtask(sharedState_));
}

TaskSplitter::~TaskSplitter() { release(); }

TaskSplitter::Subtask TaskSplitter::makeSubtask() {
  std::lock_guard<std::mutex> lock(sharedState_->mutex);
  ++sharedState_->tasksPending;
  return Subtask(sharedState_);
}

void TaskSplitter::release() {
  if (!ownSubtask_) {
    return;
  }
  // Moved out and cleared before reporting, so a second release, or the destructor after an
  // explicit one, finds nothing left to report.
  Subtask own = std::move(*ownSubtask_);
  ownSubtask_.reset();
  own.done();
}

}  // namespace qar
