// A stand-in for the WebView2 loader (built as WebView2Loader.dll beside the
// tests that use it): its runtime objects implement the interfaces the
// companion declares, answer asynchronously through the calling thread's
// message queue as the real runtime does, record every call the host makes,
// and count the objects alive and the handlers they hold, so that a test
// sees what the host asked and that it let go of everything.
//
// The test side reaches the stand-in through FakeWebView2, which resolves
// its control functions from the loaded DLL.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

extern "C" {
// Forgets the calls recorded; from now on an environment is made with
// `environmentResult` and scripts are added and run with `scriptResult` (a
// failure: the completion handler reports it).
using FakeWebView2ResetFn = void (*)(HRESULT environmentResult, HRESULT scriptResult);
// The calls, one a line, into `out`; answers the length the whole needs.
using FakeWebView2CallsFn = int (*)(char* out, int size);
// The stand-in's runtime objects alive, and the references it holds on the
// host's handlers.
using FakeWebView2CountFn = long (*)();
// Delivers a page's message to the view's handlers, as the runtime does on
// the window's thread; fails without a view or a handler.
using FakeWebView2PostMessageFn = HRESULT (*)(const wchar_t* source, const wchar_t* text);
// Reports a failed browser process to the view's handlers.
using FakeWebView2FailProcessFn = HRESULT (*)();
}

class FakeWebView2 {
 public:
  FakeWebView2() {
    module_ = ::LoadLibraryW(L"WebView2Loader.dll");
    if (!module_) return;
    reset_ = get<FakeWebView2ResetFn>("fakeWebView2Reset");
    calls_ = get<FakeWebView2CallsFn>("fakeWebView2Calls");
    liveObjects_ = get<FakeWebView2CountFn>("fakeWebView2LiveObjects");
    heldHandlers_ = get<FakeWebView2CountFn>("fakeWebView2HeldHandlers");
    postMessage_ = get<FakeWebView2PostMessageFn>("fakeWebView2PostMessage");
    failProcess_ = get<FakeWebView2FailProcessFn>("fakeWebView2FailProcess");
  }
  ~FakeWebView2() {
    if (module_) ::FreeLibrary(module_);
  }
  bool loaded() const {
    return module_ && reset_ && calls_ && liveObjects_ && heldHandlers_ && postMessage_ && failProcess_;
  }

  void reset(HRESULT environmentResult = S_OK, HRESULT scriptResult = S_OK) const {
    reset_(environmentResult, scriptResult);
  }
  std::vector<std::string> calls() const {
    std::string text(static_cast<size_t>(calls_(nullptr, 0)), '\0');
    calls_(text.data(), static_cast<int>(text.size()));
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  long liveObjects() const { return liveObjects_(); }
  long heldHandlers() const { return heldHandlers_(); }
  HRESULT postMessage(const wchar_t* source, const wchar_t* text) const { return postMessage_(source, text); }
  HRESULT failProcess() const { return failProcess_(); }

 private:
  template <class F>
  F get(const char* name) const {
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
  }

  HMODULE module_ = nullptr;
  FakeWebView2ResetFn reset_ = nullptr;
  FakeWebView2CallsFn calls_ = nullptr;
  FakeWebView2CountFn liveObjects_ = nullptr, heldHandlers_ = nullptr;
  FakeWebView2PostMessageFn postMessage_ = nullptr;
  FakeWebView2FailProcessFn failProcess_ = nullptr;
};
