// The one spawner: CreateProcessW with an explicit list of the handles the
// child inherits (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so that it gets the
// standard streams and nothing else, whatever other handle some library
// left inheritable.
#include "platform/process.h"

#include <vector>

#include "platform/platform.h"
#include "platform/windows/win.h"

namespace morrow::platform {

std::string findOnPath(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return {};
  // PATH's folders in order (not the program's or the current folder), a
  // name without an extension taken as ".exe".
  const std::optional<std::string> path = environmentValue("PATH");
  if (!path || path->empty()) return {};
  wchar_t found[MAX_PATH];
  const DWORD n = ::SearchPathW(widen(*path).c_str(), widen(name).c_str(), L".exe", MAX_PATH, found, nullptr);
  if (n == 0 || n >= MAX_PATH) return {};
  return narrow(found);
}

using core::Error;
using core::Result;

struct Process::Impl {
  UniqueHandle process;
  DWORD pid = 0;
  bool waited = false;
  bool detached = false;
  Error exitErr;
};

namespace {

// One argument quoted as the C runtime's parser reads it back: backslashes
// are literal except before a quote, where they and the quote are escaped.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') line.append(slashes * 2 + 1, L'\\');
    else line.append(slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line += L' ';
    appendQuoted(line, widen(argv[i]));
  }
  return line;
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring_view nameOf(std::wstring_view entry) {
  // "=C:=C:\dir" entries start with their "=": the name ends at the next one.
  return entry.substr(0, entry.find(L'=', 1));
}

// The companion's environment block with the entries of `extra` replacing
// those of the same name (names compared without regard to case, as
// Windows does).
std::wstring environmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> add;
  for (const auto& x : extra) add.push_back(widen(x));
  std::wstring block;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += wcslen(e) + 1) {
      std::wstring_view entry = e;
      bool replaced = false;
      for (const auto& x : add) replaced |= sameName(nameOf(x), nameOf(entry));
      if (!replaced) block.append(entry).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& x : add) block.append(x).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// An inheritable copy of a standard handle, or none when the process has no
// such stream.
UniqueHandle inheritableCopy(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return UniqueHandle(copy);
}

}  // namespace

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv,
                                                const Options& options) {
  if (argv.empty()) return core::Fail(Error::New("no program"));

  UniqueHandle in;
  if (options.noInput) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    in.Reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr));
  } else {
    in = inheritableCopy(::GetStdHandle(STD_INPUT_HANDLE));
  }
  UniqueHandle out = inheritableCopy(::GetStdHandle(STD_OUTPUT_HANDLE));
  UniqueHandle err = inheritableCopy(::GetStdHandle(STD_ERROR_HANDLE));
  std::vector<HANDLE> inherit;
  for (const UniqueHandle* h : {&in, &out, &err}) {
    if (*h) inherit.push_back(h->get());
  }

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return core::Fail(winError(::GetLastError()));
  }
  if (!inherit.empty() &&
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    const DWORD code = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    return core::Fail(winError(code));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = attrs;

  std::wstring line = commandLine(argv);
  std::wstring env = environmentBlock(options.env);
  std::wstring dir = widen(options.dir);
  PROCESS_INFORMATION pi{};
  // No application name: the first word of the line is looked up as
  // Windows does (the program's folder, the system folders, then PATH).
  const BOOL ok = ::CreateProcessW(
      nullptr, line.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(),
      dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  const DWORD code = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return core::Fail(winError(code));
  ::CloseHandle(pi.hThread);
  auto impl = std::make_unique<Impl>();
  impl->process.Reset(pi.hProcess);
  impl->pid = pi.dwProcessId;
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::~Process() {
  if (!impl_->waited && !impl_->detached) (void)Wait();
}

int64_t Process::pid() const { return impl_->pid; }

Error Process::Wait() {
  if (impl_->waited) return impl_->exitErr;
  impl_->waited = true;
  DWORD code = 0;
  if (::WaitForSingleObject(impl_->process.get(), INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(impl_->process.get(), &code)) {
    impl_->exitErr = winError(::GetLastError(), "wait");
  } else if (code != 0) {
    impl_->exitErr = core::Errorf("exit status {}", code);
  }
  impl_->process.Reset();
  return impl_->exitErr;
}

void Process::Detach() {
  if (impl_->waited || impl_->detached) return;
  // Windows keeps no zombie: letting go of the handle is all.
  impl_->detached = true;
  impl_->process.Reset();
}

}  // namespace morrow::platform
