// The WebView2 loader (WebView2Loader.dll), found by name at run time: the
// companion ships without it and runs, in the browser, where it is missing.
#pragma once

#include <string_view>

#include "core/error.h"
#include "platform/windows/win.h"

namespace morrow::platform {

// The loader's export `name`, from the DLL beside the program or in the
// system folder (never the current folder). The loader stays loaded for the
// process's life. Errors: "the WebView2 loader is not installed: <reason>".
core::Result<FARPROC> webView2Export(const char* name);

// `name` from the loader as the function pointer type F.
template <class F>
core::Result<F> webView2Function(const char* name) {
  auto fn = webView2Export(name);
  if (!fn) return core::Fail(fn.error());
  return reinterpret_cast<F>(reinterpret_cast<void*>(*fn));
}

}  // namespace morrow::platform
