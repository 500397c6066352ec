#include "core/queued_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace morrow::core {

struct QueuedWriter::State {
  const WriteFn write;
  const size_t limit;

  mutable std::mutex mu;
  std::condition_variable changed;  // text queued, a write done, closing
  std::deque<std::string> queue;
  size_t queued = 0;     // bytes in queue
  bool writing = false;  // the thread is inside write
  bool gone = false;     // write answered false
  bool closed = false;   // the QueuedWriter was destroyed
  uint64_t dropped = 0;

  // Under mu: forgets everything still queued.
  void dropQueue() {
    dropped += queued;
    queue.clear();
    queued = 0;
  }
};

QueuedWriter::QueuedWriter(WriteFn write, size_t limit)
    : state_(std::make_shared<State>(std::move(write), limit)) {
  // Detached, with a share of the state: a thread stuck in a write that
  // never returns must not hold up whoever lets the writer go.
  std::thread(run, state_).detach();
}

QueuedWriter::~QueuedWriter() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->dropQueue();
  state_->changed.notify_all();
}

void QueuedWriter::run(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    s->changed.wait(lock, [&] { return s->closed || !s->queue.empty(); });
    if (s->closed) return;
    std::string text = std::move(s->queue.front());
    s->queue.pop_front();
    s->queued -= text.size();
    s->writing = true;
    lock.unlock();
    const bool ok = s->write(text);
    lock.lock();
    s->writing = false;
    if (!ok) {
      s->gone = true;
      s->dropped += text.size();
      s->dropQueue();
    }
    s->changed.notify_all();
    if (s->gone) return;
  }
}

void QueuedWriter::Write(std::string_view text) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  if (s.gone || s.closed || s.queued + text.size() > s.limit) {
    s.dropped += text.size();
    return;
  }
  s.queue.emplace_back(text);
  s.queued += text.size();
  s.changed.notify_all();
}

bool QueuedWriter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  auto idle = [&] { return s.gone || (s.queue.empty() && !s.writing); };
  s.changed.wait_for(lock, timeout, idle);
  return !s.gone && s.queue.empty() && !s.writing;
}

uint64_t QueuedWriter::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

}  // namespace morrow::core
