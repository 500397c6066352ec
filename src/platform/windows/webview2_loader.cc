#include "platform/windows/webview2_loader.h"

namespace morrow::platform {

core::Result<FARPROC> webView2Export(const char* name) {
  // Looked up beside the program and in the system folders only, never in
  // the current folder. Loading again only counts a reference.
  HMODULE loader = ::LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!loader) {
    return core::Fail(core::Errorf("the WebView2 loader is not installed: {}", winError(::GetLastError())));
  }
  FARPROC fn = ::GetProcAddress(loader, name);
  if (!fn) {
    return core::Fail(core::Errorf("the WebView2 loader is not installed: {}", winError(::GetLastError())));
  }
  return fn;
}

}  // namespace morrow::platform
