// The few WebView2 COM interfaces the companion's window uses, declared
// here from the runtime's public API reference (its interface listings give
// each vtable's methods in order). A COM call goes through its slot in the
// vtable, not its name, so the order below is the contract: every slot is
// declared with its index, counted from 0 (IUnknown's three come first),
// and a slot out of place fails to compile. Methods the companion never
// calls keep their place as placeholders that take nothing and answer
// E_NOTIMPL; only their position matters. An interface may stop after the
// last slot the companion uses: the runtime's objects have more.
//
// The loader (WebView2Loader.dll) is found at run time; its two functions
// are the pointer types at the end.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstdint>

namespace morrow::platform::webview2 {

// Opens an interface's slot count: kSlotBase_ makes the next
// MORROW_WEBVIEW2_SLOT(first) hold.
#define MORROW_WEBVIEW2_SLOTS_FROM(first) static constexpr int kSlotBase_ = __COUNTER__ - (first) + 1;
#define MORROW_WEBVIEW2_SLOT(n) \
  static_assert(__COUNTER__ - kSlotBase_ == (n), "a WebView2 vtable slot is out of place");
// A method the companion calls (or a stand-in implements).
#define MORROW_WEBVIEW2_CALL(n, name, ...) \
  MORROW_WEBVIEW2_SLOT(n)                  \
  virtual HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) = 0;
// A method never called: it only holds its place.
#define MORROW_WEBVIEW2_UNUSED(n, name) \
  MORROW_WEBVIEW2_SLOT(n)               \
  virtual HRESULT STDMETHODCALLTYPE name() { return E_NOTIMPL; }

// IUnknown's own IID, which every object answers (declared here so that no
// GUID library is needed).
inline constexpr GUID kIID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// An event handler's registration, handed back to remove it.
struct EventRegistrationToken {
  int64_t value = 0;
};

// A colour with its alpha first, as the runtime lays it out.
struct Color {
  BYTE A = 0, R = 0, G = 0, B = 0;
};

// Why the focus moves into the view: by the program (not by Tab).
enum class MoveFocusReason : int32_t { kProgrammatic = 0, kNext = 1, kPrevious = 2 };

class ICoreWebView2;
class ICoreWebView2Controller;
class ICoreWebView2Environment;
class ICoreWebView2Settings;
class ICoreWebView2WebMessageReceivedEventArgs;
class ICoreWebView2ProcessFailedEventArgs;

// Handlers: objects of ours that the runtime calls back, each with one
// Invoke. Each names its IID so that it can answer QueryInterface.
class ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : public IUnknown {
 public:
  static constexpr GUID kIID = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
  MORROW_WEBVIEW2_SLOTS_FROM(3)
  MORROW_WEBVIEW2_CALL(3, Invoke, HRESULT errorCode, ICoreWebView2Environment* environment)
};

class ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : public IUnknown {
 public:
  static constexpr GUID kIID = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
  MORROW_WEBVIEW2_SLOTS_FROM(3)
  MORROW_WEBVIEW2_CALL(3, Invoke, HRESULT errorCode, ICoreWebView2Controller* controller)
};

class ICoreWebView2WebMessageReceivedEventHandler : public IUnknown {
 public:
  static constexpr GUID kIID = {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
  MORROW_WEBVIEW2_SLOTS_FROM(3)
  MORROW_WEBVIEW2_CALL(3, Invoke, ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args)
};

class ICoreWebView2ProcessFailedEventHandler : public IUnknown {
 public:
  static constexpr GUID kIID = {0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
  MORROW_WEBVIEW2_SLOTS_FROM(3)
  MORROW_WEBVIEW2_CALL(3, Invoke, ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args)
};

class ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : public IUnknown {
 public:
  static constexpr GUID kIID = {0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
  MORROW_WEBVIEW2_SLOTS_FROM(3)
  MORROW_WEBVIEW2_CALL(3, Invoke, HRESULT errorCode, LPCWSTR id)
};

class ICoreWebView2ExecuteScriptCompletedHandler : public IUnknown {
 public:
  static constexpr GUID kIID = {0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
  MORROW_WEBVIEW2_SLOTS_FROM(3)
  MORROW_WEBVIEW2_CALL(3, Invoke, HRESULT errorCode, LPCWSTR resultObjectAsJson)
};

// The runtime's objects, which the companion calls.
class ICoreWebView2Environment : public IUnknown {
 public:
  MORROW_WEBVIEW2_SLOTS_FROM(3)
  MORROW_WEBVIEW2_CALL(3, CreateCoreWebView2Controller, HWND parentWindow,
                       ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler)
  MORROW_WEBVIEW2_UNUSED(4, CreateWebResourceResponse)
  MORROW_WEBVIEW2_UNUSED(5, get_BrowserVersionString)
  MORROW_WEBVIEW2_UNUSED(6, add_NewBrowserVersionAvailable)
  MORROW_WEBVIEW2_UNUSED(7, remove_NewBrowserVersionAvailable)
};

class ICoreWebView2Controller : public IUnknown {
 public:
  MORROW_WEBVIEW2_SLOTS_FROM(3)
  MORROW_WEBVIEW2_UNUSED(3, get_IsVisible)
  MORROW_WEBVIEW2_UNUSED(4, put_IsVisible)
  MORROW_WEBVIEW2_UNUSED(5, get_Bounds)
  MORROW_WEBVIEW2_CALL(6, put_Bounds, RECT bounds)
  MORROW_WEBVIEW2_UNUSED(7, get_ZoomFactor)
  MORROW_WEBVIEW2_UNUSED(8, put_ZoomFactor)
  MORROW_WEBVIEW2_UNUSED(9, add_ZoomFactorChanged)
  MORROW_WEBVIEW2_UNUSED(10, remove_ZoomFactorChanged)
  MORROW_WEBVIEW2_UNUSED(11, SetBoundsAndZoomFactor)
  MORROW_WEBVIEW2_CALL(12, MoveFocus, MoveFocusReason reason)
  MORROW_WEBVIEW2_UNUSED(13, add_MoveFocusRequested)
  MORROW_WEBVIEW2_UNUSED(14, remove_MoveFocusRequested)
  MORROW_WEBVIEW2_UNUSED(15, add_GotFocus)
  MORROW_WEBVIEW2_UNUSED(16, remove_GotFocus)
  MORROW_WEBVIEW2_UNUSED(17, add_LostFocus)
  MORROW_WEBVIEW2_UNUSED(18, remove_LostFocus)
  MORROW_WEBVIEW2_UNUSED(19, add_AcceleratorKeyPressed)
  MORROW_WEBVIEW2_UNUSED(20, remove_AcceleratorKeyPressed)
  MORROW_WEBVIEW2_UNUSED(21, get_ParentWindow)
  MORROW_WEBVIEW2_UNUSED(22, put_ParentWindow)
  MORROW_WEBVIEW2_CALL(23, NotifyParentWindowPositionChanged)
  MORROW_WEBVIEW2_CALL(24, Close)
  MORROW_WEBVIEW2_CALL(25, get_CoreWebView2, ICoreWebView2** view)
};

// The controller with its default background colour (runtimes since 2020).
class ICoreWebView2Controller2 : public ICoreWebView2Controller {
 public:
  static constexpr GUID kIID = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
  MORROW_WEBVIEW2_SLOTS_FROM(26)
  MORROW_WEBVIEW2_UNUSED(26, get_DefaultBackgroundColor)
  MORROW_WEBVIEW2_CALL(27, put_DefaultBackgroundColor, Color color)
};

class ICoreWebView2 : public IUnknown {
 public:
  MORROW_WEBVIEW2_SLOTS_FROM(3)
  MORROW_WEBVIEW2_CALL(3, get_Settings, ICoreWebView2Settings** settings)
  MORROW_WEBVIEW2_UNUSED(4, get_Source)
  MORROW_WEBVIEW2_CALL(5, Navigate, LPCWSTR uri)
  MORROW_WEBVIEW2_UNUSED(6, NavigateToString)
  MORROW_WEBVIEW2_UNUSED(7, add_NavigationStarting)
  MORROW_WEBVIEW2_UNUSED(8, remove_NavigationStarting)
  MORROW_WEBVIEW2_UNUSED(9, add_ContentLoading)
  MORROW_WEBVIEW2_UNUSED(10, remove_ContentLoading)
  MORROW_WEBVIEW2_UNUSED(11, add_SourceChanged)
  MORROW_WEBVIEW2_UNUSED(12, remove_SourceChanged)
  MORROW_WEBVIEW2_UNUSED(13, add_HistoryChanged)
  MORROW_WEBVIEW2_UNUSED(14, remove_HistoryChanged)
  MORROW_WEBVIEW2_UNUSED(15, add_NavigationCompleted)
  MORROW_WEBVIEW2_UNUSED(16, remove_NavigationCompleted)
  MORROW_WEBVIEW2_UNUSED(17, add_FrameNavigationStarting)
  MORROW_WEBVIEW2_UNUSED(18, remove_FrameNavigationStarting)
  MORROW_WEBVIEW2_UNUSED(19, add_FrameNavigationCompleted)
  MORROW_WEBVIEW2_UNUSED(20, remove_FrameNavigationCompleted)
  MORROW_WEBVIEW2_UNUSED(21, add_ScriptDialogOpening)
  MORROW_WEBVIEW2_UNUSED(22, remove_ScriptDialogOpening)
  MORROW_WEBVIEW2_UNUSED(23, add_PermissionRequested)
  MORROW_WEBVIEW2_UNUSED(24, remove_PermissionRequested)
  MORROW_WEBVIEW2_CALL(25, add_ProcessFailed, ICoreWebView2ProcessFailedEventHandler* handler,
                       EventRegistrationToken* token)
  MORROW_WEBVIEW2_CALL(26, remove_ProcessFailed, EventRegistrationToken token)
  MORROW_WEBVIEW2_CALL(27, AddScriptToExecuteOnDocumentCreated, LPCWSTR javaScript,
                       ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler)
  MORROW_WEBVIEW2_UNUSED(28, RemoveScriptToExecuteOnDocumentCreated)
  MORROW_WEBVIEW2_CALL(29, ExecuteScript, LPCWSTR javaScript, ICoreWebView2ExecuteScriptCompletedHandler* handler)
  MORROW_WEBVIEW2_UNUSED(30, CapturePreview)
  MORROW_WEBVIEW2_UNUSED(31, Reload)
  MORROW_WEBVIEW2_UNUSED(32, PostWebMessageAsJson)
  MORROW_WEBVIEW2_UNUSED(33, PostWebMessageAsString)
  MORROW_WEBVIEW2_CALL(34, add_WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler* handler,
                       EventRegistrationToken* token)
  MORROW_WEBVIEW2_CALL(35, remove_WebMessageReceived, EventRegistrationToken token)
};

// The view's settings, and the later interfaces that add to them (each a
// runtime version newer than the one before).
class ICoreWebView2Settings : public IUnknown {
 public:
  MORROW_WEBVIEW2_SLOTS_FROM(3)
  MORROW_WEBVIEW2_UNUSED(3, get_IsScriptEnabled)
  MORROW_WEBVIEW2_UNUSED(4, put_IsScriptEnabled)
  MORROW_WEBVIEW2_UNUSED(5, get_IsWebMessageEnabled)
  MORROW_WEBVIEW2_UNUSED(6, put_IsWebMessageEnabled)
  MORROW_WEBVIEW2_UNUSED(7, get_AreDefaultScriptDialogsEnabled)
  MORROW_WEBVIEW2_UNUSED(8, put_AreDefaultScriptDialogsEnabled)
  MORROW_WEBVIEW2_UNUSED(9, get_IsStatusBarEnabled)
  MORROW_WEBVIEW2_CALL(10, put_IsStatusBarEnabled, BOOL enabled)
  MORROW_WEBVIEW2_UNUSED(11, get_AreDevToolsEnabled)
  MORROW_WEBVIEW2_CALL(12, put_AreDevToolsEnabled, BOOL enabled)
  MORROW_WEBVIEW2_UNUSED(13, get_AreDefaultContextMenusEnabled)
  MORROW_WEBVIEW2_CALL(14, put_AreDefaultContextMenusEnabled, BOOL enabled)
  MORROW_WEBVIEW2_UNUSED(15, get_AreHostObjectsAllowed)
  MORROW_WEBVIEW2_UNUSED(16, put_AreHostObjectsAllowed)
  MORROW_WEBVIEW2_UNUSED(17, get_IsZoomControlEnabled)
  MORROW_WEBVIEW2_UNUSED(18, put_IsZoomControlEnabled)
  MORROW_WEBVIEW2_UNUSED(19, get_IsBuiltInErrorPageEnabled)
  MORROW_WEBVIEW2_UNUSED(20, put_IsBuiltInErrorPageEnabled)
};

class ICoreWebView2Settings2 : public ICoreWebView2Settings {
 public:
  MORROW_WEBVIEW2_SLOTS_FROM(21)
  MORROW_WEBVIEW2_UNUSED(21, get_UserAgent)
  MORROW_WEBVIEW2_UNUSED(22, put_UserAgent)
};

class ICoreWebView2Settings3 : public ICoreWebView2Settings2 {
 public:
  static constexpr GUID kIID = {0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
  MORROW_WEBVIEW2_SLOTS_FROM(23)
  MORROW_WEBVIEW2_UNUSED(23, get_AreBrowserAcceleratorKeysEnabled)
  MORROW_WEBVIEW2_CALL(24, put_AreBrowserAcceleratorKeysEnabled, BOOL enabled)
};

class ICoreWebView2Settings4 : public ICoreWebView2Settings3 {
 public:
  static constexpr GUID kIID = {0xcb56846c, 0x4168, 0x4d53, {0xb0, 0x4f, 0x03, 0xb6, 0xd6, 0x79, 0x6f, 0xf2}};
  MORROW_WEBVIEW2_SLOTS_FROM(25)
  MORROW_WEBVIEW2_UNUSED(25, get_IsPasswordAutosaveEnabled)
  MORROW_WEBVIEW2_CALL(26, put_IsPasswordAutosaveEnabled, BOOL enabled)
  MORROW_WEBVIEW2_UNUSED(27, get_IsGeneralAutofillEnabled)
  MORROW_WEBVIEW2_CALL(28, put_IsGeneralAutofillEnabled, BOOL enabled)
};

class ICoreWebView2Settings5 : public ICoreWebView2Settings4 {
 public:
  MORROW_WEBVIEW2_SLOTS_FROM(29)
  MORROW_WEBVIEW2_UNUSED(29, get_IsPinchZoomEnabled)
  MORROW_WEBVIEW2_UNUSED(30, put_IsPinchZoomEnabled)
};

class ICoreWebView2Settings6 : public ICoreWebView2Settings5 {
 public:
  static constexpr GUID kIID = {0x11cb3acd, 0x9bc8, 0x43b8, {0x83, 0xbf, 0xf4, 0x07, 0x53, 0x71, 0x4f, 0x87}};
  MORROW_WEBVIEW2_SLOTS_FROM(31)
  MORROW_WEBVIEW2_UNUSED(31, get_IsSwipeNavigationEnabled)
  MORROW_WEBVIEW2_CALL(32, put_IsSwipeNavigationEnabled, BOOL enabled)
};

// What a page posted: the address of the document and the message.
// Strings come back allocated with CoTaskMemAlloc.
class ICoreWebView2WebMessageReceivedEventArgs : public IUnknown {
 public:
  MORROW_WEBVIEW2_SLOTS_FROM(3)
  MORROW_WEBVIEW2_CALL(3, get_Source, LPWSTR* source)
  MORROW_WEBVIEW2_UNUSED(4, get_WebMessageAsJson)
  MORROW_WEBVIEW2_CALL(5, TryGetWebMessageAsString, LPWSTR* message)
};

class ICoreWebView2ProcessFailedEventArgs : public IUnknown {
 public:
  MORROW_WEBVIEW2_SLOTS_FROM(3)
  // The kind of failure, a small number (0: the browser process ended).
  MORROW_WEBVIEW2_CALL(3, get_ProcessFailedKind, int32_t* kind)
};

#undef MORROW_WEBVIEW2_UNUSED
#undef MORROW_WEBVIEW2_CALL
#undef MORROW_WEBVIEW2_SLOT
#undef MORROW_WEBVIEW2_SLOTS_FROM

// The loader's two functions. `browserFolder` null: the installed runtime.
// `options` null: the defaults. Strings are allocated with CoTaskMemAlloc.
using GetAvailableCoreWebView2BrowserVersionStringFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder,
                                                                                 LPWSTR* version);
using CreateCoreWebView2EnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browserFolder, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace morrow::platform::webview2
