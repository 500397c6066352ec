// Ctrl+C, Ctrl+Break and the console's close as quit requests. The system
// calls the handler on a thread of its own, so `quit` may do ordinary work.
#include "platform/platform.h"
#include "platform/windows/win.h"

namespace morrow::platform {
namespace {

std::function<void()>* quitHandler = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
  if (quitHandler) (*quitHandler)();
  // Handled: the process ends through the quit path. (A close or log-off
  // event ends it anyway once this returns; the quit has been asked for.)
  return TRUE;
}

}  // namespace

void watchQuitSignals(std::function<void()> quit) {
  quitHandler = new std::function<void()>(std::move(quit));  // lives as long as the process
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace morrow::platform
