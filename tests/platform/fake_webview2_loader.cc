// The stand-in WebView2 loader (see fake_webview2_loader.h). One thread at a
// time drives it: the window's, as with the real runtime.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/windows/webview2_api.h"

namespace {

namespace wv = morrow::platform::webview2;

// Process-wide record shared by every export and object: the calls in the order made, the results
// later completions report, and two counters a test checks after teardown to see that each object
// and each held handler was given back.
struct State {
  std::vector<std::string> calls;
  HRESULT environmentResult = S_OK;
  HRESULT scriptResult = S_OK;
  long liveObjects = 0;
  long heldHandlers = 0;
};
// No lock guards it, so every export and callback must run on the single thread that drives the
// loader.
State state;

// The first conversion measures with the terminator included (length -1), so the string gets n - 1
// characters; the second writes all n bytes, the last landing on the string's own terminator slot.
// For L"ab", n is 3 and the result has 2 characters; a null pointer reads "(null)" and a failed
// measure gives an empty string.
std::string narrow(const wchar_t* text) {
  if (!text) return "(null)";
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// One call a line: a script's own line breaks become spaces.
void record(std::string call) {
  // fakeWebView2Calls joins entries with "\n" and FakeWebView2::calls splits on it, so a raw break
  // would turn one call into several entries.
  for (char& c : call)
    if (c == '\n' || c == '\r') c = ' ';
  state.calls.push_back(std::move(call));
}

// The copy comes from the COM task allocator, terminator included, and belongs to the caller from
// then on; a failed allocation yields null.
LPWSTR copyText(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) ::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return out;
}

// Answers come later, through the calling thread's queue: a message-only
// window of the stand-in's own runs them.
std::deque<std::function<void()>> pending;
// Made on the first later() call, by the thread making it, so its messages are dispatched only
// when that thread pumps its queue.
HWND queueWindow = nullptr;

// Each WM_APP runs the oldest pending function; later() posts one message per push, so every
// function runs once and in order.
LRESULT CALLBACK queueProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_APP && !pending.empty()) {
    auto next = std::move(pending.front());
    pending.pop_front();
    next();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// A queued function never runs inside the call that queued it, only on a later message pump, just
// as the runtime's completions arrive. The class is registered under this DLL's module handle as a
// message-only window, and only on the first call.
void later(std::function<void()> fn) {
  if (!queueWindow) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = queueProc;
    wc.hInstance = ::GetModuleHandleW(L"WebView2Loader.dll");
    wc.lpszClassName = L"FakeWebView2Queue";
    ::RegisterClassExW(&wc);
    queueWindow = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                                    nullptr);
  }
  // Pushing before posting guarantees the message finds its function.
  pending.push_back(std::move(fn));
  ::PostMessageW(queueWindow, WM_APP, 0, 0);
}

// A counted object of the stand-in, answering QueryInterface for IUnknown
// and the IIDs `answers` accepts.
template <class I>
class Object : public I {
 public:
  // Every object of the loader adjusts the live count here, so the count is back to zero only when
  // each one has been destroyed.
  Object() { ++state.liveObjects; }
  virtual ~Object() { --state.liveObjects; }
  // A successful lookup adds a reference that the caller owns; a failed one clears the out
  // pointer.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == wv::kIID_IUnknown || answers(iid)) {
      AddRef();
      *out = static_cast<I*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // By default only IUnknown is answered; subclasses add their own IIDs.
  virtual bool answers(REFIID) const { return false; }

 private:
  // The count starts at one: whoever creates an object holds that reference and must release it,
  // as deliver and the completion lambdas do after invoking handlers.
  ULONG refs_ = 1;
};

// A handler of the host's, held by the stand-in.
template <class H>
H* hold(H* handler) {
  // Each hold is one counted reference on a host handler, undone only by letGo, so the held count
  // reaches zero only when every hold is matched.
  handler->AddRef();
  ++state.heldHandlers;
  return handler;
}
template <class H>
void letGo(H* handler) {
  handler->Release();
  --state.heldHandlers;
}

// Invokes a completion handler later, holding it until then.
template <class H, class... Args>
void complete(H* handler, Args... args) {
  // With no handler nothing is held or queued. The arguments are copied at call time, so
  // ExecuteScript reports the scriptResult in force when it was called, with pointers to string
  // literals that outlive the queue.
  if (!handler) return;
  hold(handler);
  later([handler, args...] {
    handler->Invoke(args...);
    letGo(handler);
  });
}

// Answers the Settings3, 4 and 6 IIDs, and records each put as a line such as "settings
// AreDevToolsEnabled off".
class Settings final : public Object<wv::ICoreWebView2Settings6> {
 public:
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL on) override { return put("IsStatusBarEnabled", on); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) override { return put("AreDevToolsEnabled", on); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) override {
    return put("AreDefaultContextMenusEnabled", on);
  }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL on) override {
    return put("AreBrowserAcceleratorKeysEnabled", on);
  }
  HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL on) override {
    return put("IsPasswordAutosaveEnabled", on);
  }
  HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL on) override {
    return put("IsGeneralAutofillEnabled", on);
  }
  HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL on) override {
    return put("IsSwipeNavigationEnabled", on);
  }

 private:
  bool answers(REFIID iid) const override {
    return iid == wv::ICoreWebView2Settings3::kIID || iid == wv::ICoreWebView2Settings4::kIID ||
           iid == wv::ICoreWebView2Settings6::kIID;
  }
  HRESULT put(const char* name, BOOL on) {
    record(std::string("settings ") + name + (on ? " on" : " off"));
    return S_OK;
  }
};

// Each getter hands the caller a fresh task-allocated copy, so asking twice yields two buffers.
class MessageArgs final : public Object<wv::ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring text) : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = copyText(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    *out = copyText(text_);
    return S_OK;
  }

 private:
  std::wstring source_, text_;
};

class FailureArgs final : public Object<wv::ICoreWebView2ProcessFailedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int32_t* kind) override {
    *kind = 0;  // the browser process ended
    return S_OK;
  }
};

class View;
// The most recently constructed view, the one the message and failure exports reach.
View* currentView = nullptr;

class View final : public Object<wv::ICoreWebView2> {
 public:
  View() { currentView = this; }
  // Clearing only when this view is current keeps an older view's destruction from hiding a newer
  // one. Handlers still registered are released here, so they do not stay held.
  ~View() override {
    if (currentView == this) currentView = nullptr;
    for (auto& [token, h] : messageHandlers_) letGo(h);
    for (auto& [token, h] : failureHandlers_) letGo(h);
    settings_->Release();
  }

  // The caller receives its own reference, which it must release.
  HRESULT STDMETHODCALLTYPE get_Settings(wv::ICoreWebView2Settings** out) override {
    settings_->AddRef();
    *out = settings_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    record("Navigate " + narrow(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    record("AddScriptToExecuteOnDocumentCreated " + narrow(script));
    complete(handler, state.scriptResult, static_cast<LPCWSTR>(L"script-1"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          wv::ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    record("ExecuteScript " + narrow(script));
    complete(handler, state.scriptResult, static_cast<LPCWSTR>(L"null"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv::ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   wv::EventRegistrationToken* token) override {
    record("add_WebMessageReceived");
    // One counter serves both events, so tokens are unique within a view: adding a message handler
    // and then a failure handler yields tokens 1 and 2.
    token->value = ++nextToken_;
    messageHandlers_[token->value] = hold(handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(wv::EventRegistrationToken token) override {
    record("remove_WebMessageReceived");
    return drop(messageHandlers_, token);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(wv::ICoreWebView2ProcessFailedEventHandler* handler,
                                              wv::EventRegistrationToken* token) override {
    record("add_ProcessFailed");
    token->value = ++nextToken_;
    failureHandlers_[token->value] = hold(handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(wv::EventRegistrationToken token) override {
    record("remove_ProcessFailed");
    return drop(failureHandlers_, token);
  }

  // Runs synchronously, calling handlers in token order; with none it fails without making
  // arguments. Handlers that keep the arguments must add their own reference before the creator's
  // is released.
  HRESULT deliver(const wchar_t* source, const wchar_t* text) {
    if (messageHandlers_.empty()) return E_FAIL;
    auto* args = new MessageArgs(source, text);
    for (auto& [token, h] : messageHandlers_) h->Invoke(this, args);
    args->Release();
    return S_OK;
  }
  HRESULT failProcess() {
    if (failureHandlers_.empty()) return E_FAIL;
    auto* args = new FailureArgs;
    for (auto& [token, h] : failureHandlers_) h->Invoke(this, args);
    args->Release();
    return S_OK;
  }

 private:
  // An unknown or already removed token returns E_INVALIDARG and releases nothing.
  template <class H>
  static HRESULT drop(std::map<int64_t, H*>& handlers, wv::EventRegistrationToken token) {
    auto it = handlers.find(token.value);
    if (it == handlers.end()) return E_INVALIDARG;
    letGo(it->second);
    handlers.erase(it);
    return S_OK;
  }

  // Owned by the view through one reference, released in its destructor.
  Settings* settings_ = new Settings;
  int64_t nextToken_ = 0;
  std::map<int64_t, wv::ICoreWebView2WebMessageReceivedEventHandler*> messageHandlers_;
  std::map<int64_t, wv::ICoreWebView2ProcessFailedEventHandler*> failureHandlers_;
};

// Each controller creates its own view and releases it on destruction; the view lives on only if
// the host kept the reference from get_CoreWebView2.
class Controller final : public Object<wv::ICoreWebView2Controller2> {
 public:
  ~Controller() override { view_->Release(); }
  // Recorded as left, top, right, bottom.
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    record("put_Bounds " + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
           "," + std::to_string(r.bottom));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(wv::MoveFocusReason reason) override {
    record("MoveFocus " + std::to_string(static_cast<int>(reason)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    record("NotifyParentWindowPositionChanged");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    record("Close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv::ICoreWebView2** out) override {
    view_->AddRef();
    *out = view_;
    return S_OK;
  }
  // Recorded in A, R, G, B order.
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(wv::Color c) override {
    record("put_DefaultBackgroundColor " + std::to_string(c.A) + "," + std::to_string(c.R) + "," +
           std::to_string(c.G) + "," + std::to_string(c.B));
    return S_OK;
  }

 private:
  bool answers(REFIID iid) const override { return iid == wv::ICoreWebView2Controller2::kIID; }
  View* view_ = new View;
};

class Environment final : public Object<wv::ICoreWebView2Environment> {
 public:
  // The parent handle is recorded as a number before the null check, so even a refused call shows
  // up. The controller is made only when the queued call runs, and dropping the creation reference
  // right after Invoke leaves it alive only if the handler added its own.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    record("CreateCoreWebView2Controller " + std::to_string(reinterpret_cast<uintptr_t>(parent)));
    if (!handler) return E_POINTER;
    hold(handler);
    later([handler] {
      auto* controller = new Controller;
      handler->Invoke(S_OK, controller);
      controller->Release();
      letGo(handler);
    });
    return S_OK;
  }
};

}  // namespace

extern "C" {

// Ignores the folder and always succeeds with a task-allocated version string.
__declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  *version = copyText(L"120.0.2210.91");
  return S_OK;
}

// The environment result is captured now, so a reset between this call and its completion does not
// change what the handler receives; on failure the handler gets a null environment.
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR userDataFolder, IUnknown*,
    wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  record("CreateCoreWebView2EnvironmentWithOptions browser=" + narrow(browserFolder) +
         " userData=" + narrow(userDataFolder));
  if (!handler) return E_POINTER;
  hold(handler);
  const HRESULT result = state.environmentResult;
  later([handler, result] {
    if (FAILED(result)) {
      handler->Invoke(result, nullptr);
    } else {
      auto* environment = new Environment;
      handler->Invoke(S_OK, environment);
      environment->Release();
    }
    letGo(handler);
  });
  return S_OK;
}

// Leaves the object and handler counters and any queued completions as they are.
__declspec(dllexport) void fakeWebView2Reset(HRESULT environmentResult, HRESULT scriptResult) {
  state.calls.clear();
  state.environmentResult = environmentResult;
  state.scriptResult = scriptResult;
}

// Always answers the full length and copies at most `size` bytes with no terminator, so a caller
// measures with a null buffer and then fills. Calls "Close" and "MoveFocus 0" make
// "Close\nMoveFocus 0\n", 18 bytes.
__declspec(dllexport) int fakeWebView2Calls(char* out, int size) {
  std::string text;
  for (const auto& call : state.calls) text += call + "\n";
  if (out && size > 0) ::memcpy(out, text.data(), std::min<size_t>(text.size(), static_cast<size_t>(size)));
  return static_cast<int>(text.size());
}

__declspec(dllexport) long fakeWebView2LiveObjects() { return state.liveObjects; }
__declspec(dllexport) long fakeWebView2HeldHandlers() { return state.heldHandlers; }

// Fails when no view exists.
__declspec(dllexport) HRESULT fakeWebView2PostMessage(const wchar_t* source, const wchar_t* text) {
  return currentView ? currentView->deliver(source, text) : E_FAIL;
}

__declspec(dllexport) HRESULT fakeWebView2FailProcess() {
  return currentView ? currentView->failProcess() : E_FAIL;
}

}  // extern "C"
