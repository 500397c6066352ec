// The window's web view on the WebView2 runtime: the environment (with the
// companion's profile folder), a controller in the window's client area,
// the view's settings, and the page's messages.
//
// Making the environment and the controller is asynchronous: the runtime
// answers through the window thread's message queue. openWebView pumps that
// queue itself until both answers arrive (at most kSetupLimit), so that it
// hands back a view that is ready, or an error the window can act on at
// once (the page then opens in the browser). The alternative, a view that
// queues the start-up script and the navigation until its controller
// arrives, would move that failure to later, when the window already shows.
// The window is not ready while this runs, so its messages get the
// system's default handling meanwhile.
#include "platform/desktop_window.h"

#include "platform/windows/com_ref.h"
#include "platform/windows/webview2_api.h"
#include "platform/windows/webview2_loader.h"
#include "platform/windows/win.h"

#include <objbase.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace morrow::platform {
namespace {

namespace wv = webview2;

// How long the runtime may take to start its browser process and make the
// view: generous, as a first start on a slow disk takes seconds.
constexpr auto kSetupLimit = std::chrono::seconds(30);

// One of our handlers: a COM object with a real reference count that
// forwards Invoke to `fn`. Made with one reference, the caller's.
template <class I, class... Args>
class Callback final : public I {
 public:
  using Fn = std::function<HRESULT(Args...)>;
  static ComRef<I> make(Fn fn) { return ComRef<I>(new Callback(std::move(fn))); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == wv::kIID_IUnknown || iid == I::kIID) {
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
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  explicit Callback(Fn fn) : fn_(std::move(fn)) {}
  std::atomic<ULONG> refs_{1};
  Fn fn_;
};

using EnvironmentDone =
    Callback<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, wv::ICoreWebView2Environment*>;
using ControllerDone =
    Callback<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, wv::ICoreWebView2Controller*>;
using MessageReceived = Callback<wv::ICoreWebView2WebMessageReceivedEventHandler, wv::ICoreWebView2*,
                                 wv::ICoreWebView2WebMessageReceivedEventArgs*>;
using ProcessFailed =
    Callback<wv::ICoreWebView2ProcessFailedEventHandler, wv::ICoreWebView2*, wv::ICoreWebView2ProcessFailedEventArgs*>;
using ScriptAdded = Callback<wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using ScriptRun = Callback<wv::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;

core::Error webViewError(std::string_view what, HRESULT hr) {
  return core::Errorf("{} ({})", what, hresultText(hr));
}

// The answer to one asynchronous call. Shared with the handler, which may
// be called after openWebView gave up waiting.
template <class T>
struct Answer {
  bool done = false;
  HRESULT hr = E_PENDING;
  ComRef<T> value;
};

// Handles the thread's messages until `done` or the set-up limit. A quit
// request met on the way is put back for the window's own loop.
core::Error pumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kSetupLimit;
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return core::Errorf("the WebView2 runtime did not answer in {} seconds", kSetupLimit.count());
    }
    ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (!done() && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        return core::Error::New("the window closed while its web view was being set up");
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  return {};
}

// A text the runtime allocated, taken and freed.
std::string takeText(LPWSTR text) {
  std::string out = text ? narrow(text) : std::string();
  ::CoTaskMemFree(text);
  return out;
}

class WebView2Host final : public WebView {
 public:
  WebView2Host(HWND window, WebViewOptions options) : window_(window), options_(std::move(options)) {}
  ~WebView2Host() override { close(); }

  core::Error open(wv::CreateCoreWebView2EnvironmentWithOptionsFn create);

  void addStartupScript(const std::string& script) override {
    if (!view_) return;
    auto done = ScriptAdded::make([this, alive = alive_](HRESULT hr, LPCWSTR) {
      if (*alive && FAILED(hr)) fail(webViewError("the start-up script could not be added", hr));
      return S_OK;
    });
    const HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), done.get());
    if (FAILED(hr)) fail(webViewError("the start-up script could not be added", hr));
  }

  void navigate(const std::string& url) override {
    // The address carries the page key: it stays out of every error.
    if (!view_) return;
    if (const HRESULT hr = view_->Navigate(widen(url).c_str()); FAILED(hr)) {
      fail(webViewError("the page could not be loaded", hr));
    }
  }

  void executeScript(const std::string& script) override {
    if (!view_) return;
    auto done = ScriptRun::make([this, alive = alive_](HRESULT hr, LPCWSTR) {
      if (*alive && FAILED(hr)) fail(webViewError("a script could not be run in the page", hr));
      return S_OK;
    });
    const HRESULT hr = view_->ExecuteScript(widen(script).c_str(), done.get());
    if (FAILED(hr)) fail(webViewError("a script could not be run in the page", hr));
  }

  void fit() override {
    if (!controller_) return;
    RECT client{};
    ::GetClientRect(window_, &client);
    controller_->put_Bounds(client);
  }

  void parentMoved() override {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }

  void focus() override {
    if (controller_) controller_->MoveFocus(wv::MoveFocusReason::kProgrammatic);
  }

  // Unhooks our handlers, shuts the browser down and lets go of every
  // object; nothing reaches the window afterwards.
  void close() override {
    *alive_ = false;
    if (view_) {
      if (messageToken_) view_->remove_WebMessageReceived(*messageToken_);
      if (failedToken_) view_->remove_ProcessFailed(*failedToken_);
    }
    messageToken_.reset();
    failedToken_.reset();
    view_.reset();
    if (controller_) controller_->Close();
    controller_.reset();
    environment_.reset();
  }

 private:
  core::Error applySettings();
  core::Error hookEvents();
  void fail(const core::Error& err) const {
    if (options_.onError) options_.onError(err);
  }

  HWND window_;
  WebViewOptions options_;
  // Cleared by close: a completion that arrives later reports nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ComRef<wv::ICoreWebView2Environment> environment_;
  ComRef<wv::ICoreWebView2Controller> controller_;
  ComRef<wv::ICoreWebView2> view_;
  std::optional<wv::EventRegistrationToken> messageToken_, failedToken_;
};

core::Error WebView2Host::open(wv::CreateCoreWebView2EnvironmentWithOptionsFn create) {
  auto env = std::make_shared<Answer<wv::ICoreWebView2Environment>>();
  {
    auto done = EnvironmentDone::make([env](HRESULT hr, wv::ICoreWebView2Environment* made) {
      env->done = true;
      env->hr = hr;
      if (SUCCEEDED(hr) && made) {
        made->AddRef();
        env->value = ComRef<wv::ICoreWebView2Environment>(made);
      }
      return S_OK;
    });
    const std::wstring folder = widen(options_.userDataFolder);
    const HRESULT hr = create(nullptr, folder.empty() ? nullptr : folder.c_str(), nullptr, done.get());
    if (FAILED(hr)) return webViewError("the WebView2 environment could not be created", hr);
  }
  if (auto err = pumpUntil([&] { return env->done; })) return err;
  if (FAILED(env->hr) || !env->value) return webViewError("the WebView2 environment could not be created", env->hr);
  environment_ = std::move(env->value);

  auto ctl = std::make_shared<Answer<wv::ICoreWebView2Controller>>();
  {
    auto done = ControllerDone::make([ctl](HRESULT hr, wv::ICoreWebView2Controller* made) {
      ctl->done = true;
      ctl->hr = hr;
      if (SUCCEEDED(hr) && made) {
        made->AddRef();
        ctl->value = ComRef<wv::ICoreWebView2Controller>(made);
      }
      return S_OK;
    });
    const HRESULT hr = environment_->CreateCoreWebView2Controller(window_, done.get());
    if (FAILED(hr)) return webViewError("the WebView2 view could not be made in the window", hr);
  }
  if (auto err = pumpUntil([&] { return ctl->done; })) return err;
  if (FAILED(ctl->hr) || !ctl->value) return webViewError("the WebView2 view could not be made in the window", ctl->hr);
  controller_ = std::move(ctl->value);

  if (const HRESULT hr = controller_->get_CoreWebView2(view_.put()); FAILED(hr) || !view_) {
    return webViewError("the WebView2 view could not be made in the window", FAILED(hr) ? hr : E_POINTER);
  }
  if (auto err = applySettings()) return err;
  // The page's background until it paints: the window's own colour.
  if (auto controller2 = controller_.query<wv::ICoreWebView2Controller2>(wv::ICoreWebView2Controller2::kIID)) {
    const uint32_t c = options_.background;
    controller2->put_DefaultBackgroundColor(wv::Color{255, static_cast<BYTE>(c & 0xFF),
                                                      static_cast<BYTE>((c >> 8) & 0xFF),
                                                      static_cast<BYTE>((c >> 16) & 0xFF)});
  }
  if (auto err = hookEvents()) return err;
  fit();
  return {};
}

core::Error WebView2Host::applySettings() {
  ComRef<wv::ICoreWebView2Settings> settings;
  if (const HRESULT hr = view_->get_Settings(settings.put()); FAILED(hr) || !settings) {
    return webViewError("the WebView2 settings could not be read", FAILED(hr) ? hr : E_POINTER);
  }
  const BOOL dev = options_.developerTools ? TRUE : FALSE;
  settings->put_AreDevToolsEnabled(dev);
  settings->put_AreDefaultContextMenusEnabled(dev);
  settings->put_IsStatusBarEnabled(FALSE);
  // The later settings exist on newer runtimes only; an older one simply
  // lacks what it cannot do.
  if (auto s3 = settings.query<wv::ICoreWebView2Settings3>(wv::ICoreWebView2Settings3::kIID)) {
    s3->put_AreBrowserAcceleratorKeysEnabled(dev);
  }
  if (auto s4 = settings.query<wv::ICoreWebView2Settings4>(wv::ICoreWebView2Settings4::kIID)) {
    s4->put_IsPasswordAutosaveEnabled(FALSE);
    s4->put_IsGeneralAutofillEnabled(FALSE);
  }
  if (auto s6 = settings.query<wv::ICoreWebView2Settings6>(wv::ICoreWebView2Settings6::kIID)) {
    s6->put_IsSwipeNavigationEnabled(FALSE);
  }
  return {};
}

core::Error WebView2Host::hookEvents() {
  auto onMessage = MessageReceived::make(
      [this, alive = alive_](wv::ICoreWebView2*, wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (!*alive || !args || !options_.onMessage) return S_OK;
        LPWSTR source = nullptr, text = nullptr;
        const HRESULT sourceHr = args->get_Source(&source);
        std::string sourceText = takeText(source);
        // A message that is not text (posted as an object) is no bridge
        // message: nothing to hand on.
        const HRESULT textHr = args->TryGetWebMessageAsString(&text);
        std::string messageText = takeText(text);
        if (FAILED(sourceHr) || FAILED(textHr)) return S_OK;
        options_.onMessage(sourceText, messageText);
        return S_OK;
      });
  wv::EventRegistrationToken token;
  if (const HRESULT hr = view_->add_WebMessageReceived(onMessage.get(), &token); FAILED(hr)) {
    return webViewError("the page's messages could not be received", hr);
  }
  messageToken_ = token;

  auto onFailed =
      ProcessFailed::make([this, alive = alive_](wv::ICoreWebView2*, wv::ICoreWebView2ProcessFailedEventArgs* args) {
        if (!*alive) return S_OK;
        int32_t kind = -1;
        if (args) args->get_ProcessFailedKind(&kind);
        fail(core::Errorf("a WebView2 process failed (kind {})", kind));
        return S_OK;
      });
  if (const HRESULT hr = view_->add_ProcessFailed(onFailed.get(), &token); FAILED(hr)) {
    return webViewError("the WebView2 failure events could not be received", hr);
  }
  failedToken_ = token;
  return {};
}

}  // namespace

core::Result<std::unique_ptr<WebView>> openWebView(DesktopWindow& window, WebViewOptions options) {
  auto create = webView2Function<wv::CreateCoreWebView2EnvironmentWithOptionsFn>(
      "CreateCoreWebView2EnvironmentWithOptions");
  if (!create) return core::Fail(create.error());
  // The runtime's objects live in this thread's single-threaded apartment.
  // COM stays initialised for the thread's life: the view lives until the
  // window goes, and the thread ends with the process.
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(init)) return core::Fail(webViewError("the window's thread cannot host COM objects", init));
  auto host = std::make_unique<WebView2Host>(static_cast<HWND>(window.handle()), std::move(options));
  if (auto err = host->open(*create)) return core::Fail(err);
  return std::unique_ptr<WebView>(std::move(host));
}

}  // namespace morrow::platform
