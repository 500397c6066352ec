// The folder dialog over the shell's common item dialog (COM).
#include "platform/folder_dialog.h"

#include "platform/windows/com_ref.h"
#include "platform/windows/win.h"

#include <objbase.h>
#include <shobjidl.h>

namespace morrow::platform {
namespace {

// Choose folders, only file-system ones that exist, and leave the process's
// current directory alone.
constexpr DWORD kOptions = FOS_NOCHANGEDIR | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
static_assert(kOptions == 0x868);

// What Show answers when the player closes the dialog without choosing.
constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);

core::Error folderHRESULT(HRESULT hr) {
  return core::Errorf("the folder picker failed (Windows error 0x{:08X})", static_cast<uint32_t>(hr));
}

using CreateItemFn = HRESULT(WINAPI*)(PCWSTR, IBindCtx*, REFIID, void**);

// A shell item for `path`, through shell32 loaded from the system folder.
IShellItem* folderItem(const std::string& path) {
  if (path.find('\0') != std::string::npos) return nullptr;
  HMODULE shell = ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!shell) return nullptr;
  auto create = reinterpret_cast<CreateItemFn>(
      reinterpret_cast<void*>(::GetProcAddress(shell, "SHCreateItemFromParsingName")));
  IShellItem* item = nullptr;
  if (!create || FAILED(create(widen(path).c_str(), nullptr, IID_IShellItem, reinterpret_cast<void**>(&item)))) {
    item = nullptr;
  }
  ::FreeLibrary(shell);  // the item keeps shell32 loaded as it needs
  return item;
}

// The item's file-system path.
core::Result<std::string> folderItemPath(IShellItem* item) {
  PWSTR text = nullptr;
  const HRESULT hr = item->GetDisplayName(SIGDN_FILESYSPATH, &text);
  if (FAILED(hr)) return core::Fail(folderHRESULT(hr));
  std::string path = narrow(text);
  ::CoTaskMemFree(text);
  return path;
}

}  // namespace

core::Result<std::string> pickFolder(void* owner, std::string_view start, std::string_view title) {
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(init)) return core::Fail(folderHRESULT(init));
  struct Uninit {
    ~Uninit() { ::CoUninitialize(); }
  } uninit;

  ComRef<IFileOpenDialog> dialog;
  HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                  reinterpret_cast<void**>(dialog.put()));
  if (FAILED(hr)) return core::Fail(folderHRESULT(hr));
  if (FAILED(hr = dialog->SetOptions(kOptions))) return core::Fail(folderHRESULT(hr));
  if (FAILED(hr = dialog->SetTitle(widen(title).c_str()))) return core::Fail(folderHRESULT(hr));
  if (!start.empty()) {
    // A starting folder that cannot be shown is no failure: the dialog
    // opens where the system chooses.
    if (ComRef<IShellItem> item{folderItem(std::string(start))}) dialog->SetFolder(item.get());
  }
  hr = dialog->Show(static_cast<HWND>(owner));
  if (hr == kCancelled) return std::string();
  if (FAILED(hr)) return core::Fail(folderHRESULT(hr));
  ComRef<IShellItem> result;
  if (FAILED(hr = dialog->GetResult(result.put()))) return core::Fail(folderHRESULT(hr));
  return folderItemPath(result.get());
}

}  // namespace morrow::platform
