// Small facts about the process and its surroundings.
#include "platform/platform.h"
#include "platform/windows/win.h"

#include <shlobj.h>

#include <optional>
#include <string>

namespace morrow::platform {

std::string_view platformName() { return "windows"; }

namespace {

std::string knownFolder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) out = narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

// The roaming application-data folder follows the player to another
// machine of the same domain.
std::string configBase() { return knownFolder(FOLDERID_RoamingAppData); }

std::optional<std::string> environmentValue(std::string_view name) {
  const std::wstring wname = widen(name);
  // The size is asked first; a value may change between the two calls, so
  // the read is repeated until it fits.
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);
  }
}

// The profile folder as the system knows it; %USERPROFILE% only names it
// for programs that ask the environment.
std::string homeDir() {
  if (std::string home = knownFolder(FOLDERID_Profile); !home.empty()) return home;
  return environmentValue("USERPROFILE").value_or(std::string());
}

// The local (not roaming) application-data folder: what is kept here is
// for this machine only.
std::string dataBase() {
  if (std::string base = knownFolder(FOLDERID_LocalAppData); !base.empty()) return base;
  return environmentValue("LOCALAPPDATA").value_or(std::string());
}

// Windows has no broken-pipe signal: a write to a pipe whose reader went
// fails with ERROR_NO_DATA by itself.
void ignoreBrokenPipes() {}

std::string hostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &n)) return {};
  return narrow(std::wstring_view(name, n));
}

}  // namespace morrow::platform
