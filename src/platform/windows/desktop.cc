// The web view runtime through its loader, found by name at run time: the
// companion ships without it and runs (in the browser) where it is missing.
#include "platform/desktop.h"

#include "platform/windows/webview2_api.h"
#include "platform/windows/webview2_loader.h"
#include "platform/windows/win.h"

#include <objbase.h>

namespace morrow::platform {

bool hasNativeWindow() { return true; }

core::Result<std::string> webViewVersion() {
  auto getVersion = webView2Function<webview2::GetAvailableCoreWebView2BrowserVersionStringFn>(
      "GetAvailableCoreWebView2BrowserVersionString");
  if (!getVersion) return core::Fail(getVersion.error());
  LPWSTR version = nullptr;
  const HRESULT hr = (*getVersion)(nullptr, &version);
  std::string text = version ? narrow(version) : "";
  ::CoTaskMemFree(version);
  if (FAILED(hr)) return core::Fail(core::Errorf("no WebView2 runtime: {}", hresultText(hr)));
  if (text.empty()) return core::Fail(core::Error::New("no WebView2 runtime: no version"));
  return text;
}

bool bringWindowForward(std::string_view className) {
  HWND window = ::FindWindowW(widen(className).c_str(), nullptr);
  if (!window) return false;
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
  return true;
}

}  // namespace morrow::platform
