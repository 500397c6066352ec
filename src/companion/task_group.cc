/*
 * Runs each function on its own std::thread, paired with a shared done flag that the thread sets
 * after the function returns. start moves finished tasks out under the mutex and joins them after
 * releasing it. The destructor empties the list the same way and joins every thread.
 */
#include "companion/task_group.h"

namespace morrow::companion {

TaskGroup::~TaskGroup() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (Task& t : all) t.thread.join();
}

void TaskGroup::start(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({done, std::thread([fn = std::move(fn), done] {
                       fn();
                       done->store(true);
                     })});
  }
  for (Task& t : finished) t.thread.join();
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Task& t : tasks_) n += !t.done->load();
  return n;
}

}  // namespace morrow::companion
