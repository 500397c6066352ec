// Standard error on Linux: queued, so that no thread ever waits for the
// reader at the other end of it.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "core/queued_writer.h"
#include "platform/platform.h"

namespace morrow::platform {
namespace {

// Room for thousands of log lines while the reader sleeps; beyond it,
// lines are dropped.
constexpr size_t kQueueLimit = 1 << 20;
// How long an ending process gives a stalled reader to take the last lines.
constexpr std::chrono::seconds kFlushAtExit{1};

// Writes all of text to descriptor 2, waiting as long as the reader needs;
// false once standard error is gone for good.
bool writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN: {
        // Someone sharing the stream made it non-blocking; this thread may wait.
        struct pollfd p = {2, POLLOUT, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      case EPIPE:   // the reader has closed its end
      case EBADF:   // closed here
      case EINVAL:  // never writable
        return false;
      default:      // a full disk and the like: this text is lost, not the stream
        return true;
    }
  }
  return true;
}

core::QueuedWriter& queue();

void flushAtExit() { (void)flushStderr(kFlushAtExit); }

core::QueuedWriter& queue() {
  // Never destroyed: its thread may be stuck in a write when the process
  // ends, and the process may log until its very end.
  static core::QueuedWriter* q = [] {
    auto* w = new core::QueuedWriter(writeAll, kQueueLimit);
    std::atexit(flushAtExit);
    return w;
  }();
  return *q;
}

}  // namespace

bool hasStderr() {
  struct stat st;
  return fstat(2, &st) == 0;
}

void writeStderr(std::string_view text) { queue().Write(text); }

bool flushStderr(std::chrono::milliseconds timeout) { return queue().Flush(timeout); }

}  // namespace morrow::platform
