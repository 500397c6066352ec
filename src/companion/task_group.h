// Threads for work that must not hold up a network thread: a content check,
// a Play that waits for the game, a reply that waits on the account site.
//
// Each task gets a thread of its own; the group joins every thread when it
// ends, so whatever the tasks use must outlive the group. Finished threads
// are reaped as new tasks start, so a long-lived group does not grow.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace morrow::companion {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();  // waits for every task
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread.
  void start(std::function<void()> fn);

  // The tasks still running.
  size_t running() const;

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  mutable std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

}  // namespace morrow::companion
