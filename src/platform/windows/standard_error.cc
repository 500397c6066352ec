// Standard error on Windows: queued, so that no thread ever waits for the
// reader at the other end of it. A program of the Windows subsystem started
// from Explorer has none; one started from a console or with redirected
// streams has.
#include <chrono>
#include <cstdlib>

#include "core/queued_writer.h"
#include "platform/platform.h"
#include "platform/windows/win.h"

namespace morrow::platform {
namespace {

constexpr size_t kQueueLimit = 1 << 20;
constexpr std::chrono::seconds kFlushAtExit{1};

HANDLE stderrHandle() { return ::GetStdHandle(STD_ERROR_HANDLE); }

// Writes all of text; false once standard error is gone for good.
bool writeAll(std::string_view text) {
  HANDLE h = stderrHandle();
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  while (!text.empty()) {
    DWORD n = 0;
    const DWORD chunk = text.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(text.size());
    if (!::WriteFile(h, text.data(), chunk, &n, nullptr)) {
      const DWORD code = ::GetLastError();
      // The reader closed its end, or there never was a stream.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_INVALID_HANDLE) return false;
      return true;  // this text is lost, not the stream
    }
    text.remove_prefix(n);
  }
  return true;
}

void flushAtExit() { (void)flushStderr(kFlushAtExit); }

core::QueuedWriter& queue() {
  // Never destroyed: its thread may be stuck in a write when the process ends.
  static core::QueuedWriter* q = [] {
    auto* w = new core::QueuedWriter(writeAll, kQueueLimit);
    std::atexit(flushAtExit);
    return w;
  }();
  return *q;
}

}  // namespace

bool hasStderr() {
  HANDLE h = stderrHandle();
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return ::GetFileType(h) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

void writeStderr(std::string_view text) { queue().Write(text); }

bool flushStderr(std::chrono::milliseconds timeout) { return queue().Flush(timeout); }

}  // namespace morrow::platform
