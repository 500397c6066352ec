// Small facts about the process and its surroundings.
#include "platform/platform.h"
#include "platform/windows/win.h"

#include <shlobj.h>

namespace morrow::platform {

std::string_view platformName() { return "windows"; }

std::string configBase() {
  // The roaming application-data folder follows the player to another
  // machine of the same domain.
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path))) {
    out = narrow(path);
  }
  ::CoTaskMemFree(path);
  return out;
}

std::optional<std::string> environmentValue(std::string_view name) {
  const std::wstring wname = widen(name);
  ::SetLastError(ERROR_SUCCESS);  // an empty value answers 0 without an error
  const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(got < n ? got : 0);
  return narrow(value);
}

std::string homeDir() { return environmentValue("USERPROFILE").value_or(""); }

std::string dataBase() {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &path))) {
    out = narrow(path);
  }
  ::CoTaskMemFree(path);
  return out;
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
