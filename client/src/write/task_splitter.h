// One completion callback for a task split into subtasks that finish on any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qar {

// Runs its callback exactly once, after the owner has released the splitter and every subtask made
// from it has reported done: on the owner's thread at the release when the subtasks were done
// before, otherwise on the thread of the last done(). The callback runs without any lock held, so it
// may take locks of its own.
//
// Owns a shared state that every subtask copy shares; the state lives until the callback has run
// and the last copy is gone. Each subtask must report done exactly once (copies count as the same
// subtask); one that never does keeps the callback from running. done() may be called from any
// thread; the splitter itself belongs to one owner thread. Reporting more done than made is a fatal
// assertion; the callback's exceptions pass to whoever ran it.
class TaskSplitter {
  struct SharedState {
    std::function<void()> callback;
    std::mutex mutex;
    int tasksPending = 1;  // the splitter's own subtask
  };

 public:
  class Subtask {
   public:
    void done() const;

   private:
    friend class TaskSplitter;
    explicit Subtask(std::shared_ptr<SharedState> state) : sharedState_(std::move(state)) {}
    std::shared_ptr<SharedState> sharedState_;
  };

  explicit TaskSplitter(std::function<void()> callback);
  TaskSplitter(const TaskSplitter&) = delete;
  TaskSplitter& operator=(const TaskSplitter&) = delete;
  // Releases the own subtask if the owner has not done so.
  ~TaskSplitter();

  Subtask makeSubtask();
  // Reports the splitter's own subtask done; once only, later calls do nothing.
  void release();

 private:
  std::shared_ptr<SharedState> sharedState_;
  std::optional<Subtask> ownSubtask_;
};

}  // namespace qar
