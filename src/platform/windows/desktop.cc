// The web view runtime through its loader, found by name at run time: the
// companion ships without it and runs (in the browser) where it is missing.
#include "platform/desktop.h"

#include "platform/windows/win.h"

#include <objbase.h>

namespace morrow::platform {
namespace {

// The loader's export, as its public documentation gives it: the version of
// the runtime in `browserFolder` (null: the installed one), allocated with
// CoTaskMemAlloc.
using GetVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, LPWSTR* version);

std::string hresultText(HRESULT hr) {
  return fmt::format("Windows error 0x{:08X}", static_cast<uint32_t>(hr));
}

}  // namespace

bool hasNativeWindow() { return true; }

core::Result<std::string> webViewVersion() {
  // Looked up beside the program and in the system folders only, never in
  // the current folder.
  HMODULE loader = ::LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!loader) {
    return core::Fail(core::Errorf("the WebView2 loader is not installed: {}", winError(::GetLastError())));
  }
  auto getVersion = reinterpret_cast<GetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  if (!getVersion) {
    return core::Fail(core::Errorf("the WebView2 loader is not installed: {}", winError(::GetLastError())));
  }
  LPWSTR version = nullptr;
  const HRESULT hr = getVersion(nullptr, &version);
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
