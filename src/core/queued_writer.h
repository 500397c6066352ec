// Text handed to a destination that may be slow or stalled, without making
// the caller wait for it.
//
// Standard error may be a pipe whose reader has stopped reading or gone
// away. Written to directly, it would hold whoever logs, and every thread
// waiting on the logger's lock, for as long as that reader sleeps. A
// QueuedWriter takes the text at once and passes it on in the order given
// from a thread of its own:
//
//   static QueuedWriter* err = new QueuedWriter(writeAllToStderr, 1 << 20);
//   err->Write(line);   // returns at once
//   err->Flush(1s);     // before the process ends
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace morrow::core {

class QueuedWriter {
 public:
  // Writes all of a text, waiting as long as the destination needs; false
  // when the destination is gone for good (a pipe whose reader closed it).
  using WriteFn = std::function<bool(std::string_view text)>;

  // At most `limit` bytes wait at once: a text that would go past it is
  // dropped whole. Once `write` has answered false, every text is dropped.
  QueuedWriter(WriteFn write, size_t limit);
  // Takes no more text and drops what still waits; a write in progress
  // ends when the destination lets it (the thread then goes too).
  ~QueuedWriter();
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  // Queues a copy of `text`, or drops it; never waits for the destination.
  void Write(std::string_view text);

  // Waits until everything queued has been written, the destination has
  // gone, or `timeout` has passed. True when everything queued was written.
  bool Flush(std::chrono::milliseconds timeout);

  // Bytes dropped so far, a text whose write failed included.
  uint64_t dropped() const;

 private:
  struct State;
  static void run(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace morrow::core
