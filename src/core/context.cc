/*
 * Context's shared state and how it ends: End marks the state done once, wakes its waiters, runs
 * its callbacks one at a time with the mutex released, and then drops this child's registration
 * with its parent. WithCancel links a child to its parent through a parent callback that ends the
 * child with the parent's error, and WithDeadline also queues the state with the single Timers
 * thread. Queries and waits take the state's mutex. A default Context has no state, so it never
 * ends and its OnDone registers nothing.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace morrow::core {

// A context's shared state. A child registers an OnDone callback with its
// parent that ends the child, and forgets it when the child ends first, so
// long-lived parents do not collect callbacks.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  // Keyed by registration id, so End runs callbacks in registration order and RemoveOnDone erases
  // by id.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  // The callback running now (RemoveOnDone waits for it).
  uint64_t running = 0;
  // Set by End so that RemoveOnDone can tell a callback removing itself from one running on
  // another thread.
  std::thread::id runningThread;
  std::condition_variable runningCv;

  // The parent and this child's registration with it.
  std::shared_ptr<State> parent;
  // Stays 0 when the parent had already ended by the time WithCancel registered.
  uint64_t parentReg = 0;

  void End(const Error& why);
};

namespace {

// One thread ends every context whose deadline passes.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // never destroyed: contexts may end during exit
    return *t;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    queue_.push(Entry{when, std::move(s)});
    // The thread starts with the first deadline, is detached, and runs for the rest of the
    // process.
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    // Wakes the loop so that a new, earlier deadline cuts its current wait short.
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    // Weak, so a pending timer does not keep a dropped context's state alive; the loop skips
    // expired ones.
    std::weak_ptr<Context::State> state;
    // With std::greater the queue's top is the earliest deadline.
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        // Rechecks after waking, since a new earlier entry or a spurious wakeup can end the wait.
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      // Unlocked around End because its callbacks may make new deadline contexts, whose Add locks
      // mu_ again.
      lock.unlock();
      state->End(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool started_ = false;
};

}  // namespace

void Context::State::End(const Error& why) {
  std::shared_ptr<State> p;
  uint64_t reg = 0;
  {
    std::unique_lock lock(mu);
    // A second End keeps the first reason and runs nothing.
    if (done) return;
    done = true;
    err = why;
    cv.notify_all();
    p = std::move(parent);
    reg = parentReg;
    runningThread = std::this_thread::get_id();
    // The head is taken anew each round, so a callback that RemoveOnDone erased while another ran
    // never runs; OnDone after done runs its function at once instead of adding it.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto fn = std::move(it->second);
      running = it->first;
      callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
    running = 0;
    runningCv.notify_all();
  }
  // Outside this state's lock, since it takes the parent's. When the parent's End is what ended
  // this child, running equals reg on this thread, so RemoveOnDone does not wait.
  if (p && reg) Context(p).RemoveOnDone(reg);
}

Context::Context() : s_(nullptr) {}

Context Context::Background() { return Context(); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  if (parent.s_) {
    // Copies the parent's deadline so Deadline reports the nearest inherited one.
    s->deadline = parent.Deadline();
    s->parent = parent.s_;
    std::weak_ptr<State> weak = s;
    // The child is held weakly so the parent does not keep it alive; the parent's error is read
    // under its mutex, which End has released while callbacks run.
    uint64_t reg = parent.OnDone([weak, parentState = parent.s_.get()] {
      if (auto child = weak.lock()) {
        Error why;
        {
          std::lock_guard lock(parentState->mu);
          why = parentState->err;
        }
        child->End(why);
      }
    });
    std::lock_guard lock(s->mu);
    // If the parent had already ended, OnDone ran the callback at once, ended the child and
    // returned 0, so done is true here.
    if (!s->done) s->parentReg = reg;
  }
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point t) {
  Context c = WithCancel(parent);
  {
    std::lock_guard lock(c.s_->mu);
    // Keeps the earlier one: a parent deadline at 10 s and t at 15 s leaves 10 s; the parent's end
    // stops the child then, and the 15 s timer later finds it done.
    if (!c.s_->deadline || t < *c.s_->deadline) c.s_->deadline = t;
  }
  // A time already past ends the context at once, without a timer.
  if (Clock::now() >= t) {
    c.s_->End(ErrDeadlineExceeded);
  } else {
    Timers::Get().Add(t, c.s_);
  }
  return c;
}

Context Context::WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

void Context::Cancel() const {
  if (s_) s_->End(ErrCanceled);
}

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  if (!s_) return Error();
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  if (!s_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::unique_lock lock(s_->mu);
  // The predicate form returns true when done, so the negation is true only when the whole time
  // passed.
  return !s_->cv.wait_for(lock, d, [&] { return s_->done; });
}

void Context::Wait() const {
  if (!s_) {
    // Without state nothing can end it, so it sleeps forever.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!s_) return 0;  // Background never ends
  {
    std::lock_guard lock(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Already ended: fn runs now on the calling thread, outside the lock, and 0 tells RemoveOnDone
  // there is nothing to forget.
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  // Id 0 comes from Background or from a context that had already ended.
  if (!s_ || id == 0) return;
  std::unique_lock lock(s_->mu);
  s_->callbacks.erase(id);
  // A callback that is running on another thread must finish first; one
  // running on this thread (a callback removing itself) must not wait.
  s_->runningCv.wait(lock, [&] {
    return s_->running != id || s_->runningThread == std::this_thread::get_id();
  });
}

}  // namespace morrow::core
