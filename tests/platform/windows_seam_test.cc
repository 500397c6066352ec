// The Windows side of the spawner and the UDP sockets, under Wine: a child
// gets its arguments as given and no handle but the standard three, and a
// datagram's sender is told to be this user's own socket only while it
// lives.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/path.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/udp_socket.h"
#include "support/temp_dir.h"

namespace morrow::platform {
namespace {

// The child's side: this same program started with MORROW_SEAM_CHILD set
// answers in its exit code before any test runs.
//   "args": 0 when its arguments are exactly kArgs, else 4;
//   "handle": 5 when the handle whose number is its argument is open in it
//   as an inherited one, else 0.
const char* const kArgs[] = {"plain", "two words", "a \"quoted\" word", "trailing\\", "back\\\\slash \\\"", ""};

const int childAnswer = [] {
  const char* mode = std::getenv("MORROW_SEAM_CHILD");
  if (!mode) return 0;
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  int code = 9;
  if (std::string(mode) == "args") {
    code = 0;
    if (argc != 1 + static_cast<int>(std::size(kArgs))) code = 4;
    for (int i = 1; code == 0 && i < argc; ++i) {
      const std::string want = kArgs[i - 1];
      if (std::wstring(argv[i]) != std::wstring(want.begin(), want.end())) code = 4;
    }
  } else if (std::string(mode) == "handle" && argc == 2) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(argv[1], nullptr, 10)));
    DWORD flags = 0;
    code = ::GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT) ? 5 : 0;
  }
  ::ExitProcess(code);
  return code;
}();

std::string selfPath() {
  char path[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

// Sets an environment variable for one test (null: unsets it) and puts
// back what was there.
class ScopedWindowsEnv {
 public:
  ScopedWindowsEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t old[32767];
    const DWORD n = ::GetEnvironmentVariableW(name, old, 32767);
    if (n > 0 && n < 32767) old_ = std::wstring(old, n);
    ::SetEnvironmentVariableW(name, value);
  }
  ~ScopedWindowsEnv() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(WindowsSystem, EnvironmentValuesAndTheUsersFolders) {
  {
    ScopedWindowsEnv set(L"MORROW_SEAM_VALUE", L"C:\\\u03a9mega");
    EXPECT_EQ(environmentValue("MORROW_SEAM_VALUE"), std::optional<std::string>("C:\\\xce\xa9mega"));
  }
  EXPECT_EQ(environmentValue("MORROW_SEAM_VALUE"), std::nullopt);

  const std::string home = homeDir();
  EXPECT_FALSE(home.empty());
  EXPECT_EQ(home, environmentValue("USERPROFILE").value_or("(unset)"));
  // Local data stays on this machine: not the roaming configuration base.
  const std::string local = dataBase();
  EXPECT_FALSE(local.empty());
  EXPECT_NE(local, configBase());
  EXPECT_NE(local.find("AppData"), std::string::npos) << local;
}

TEST(WindowsProcess, FindOnPathLooksInThePathsFoldersOnly) {
  testsupport::TempDir tmp;
  tmp.Write("bin/morrow-tool.exe", "MZ");
  tmp.Write("morrow-here.exe", "MZ");
  const std::string bin = core::joinPath(tmp.path(), "bin");
  const std::wstring path = L"C:\\morrow-nowhere;" + std::wstring(bin.begin(), bin.end());
  ScopedWindowsEnv set(L"PATH", path.c_str());

  // The system's own separators: PATH's folder, then the file.
  std::string tool = core::joinPath(bin, "morrow-tool.exe");
  std::replace(tool.begin(), tool.end(), '/', '\\');
  EXPECT_EQ(findOnPath("morrow-tool"), tool);
  EXPECT_EQ(findOnPath("morrow-tool.exe"), tool);
  EXPECT_EQ(findOnPath("bin/morrow-tool"), "");
  EXPECT_EQ(findOnPath("bin\\morrow-tool"), "");
  EXPECT_EQ(findOnPath("morrow-absent"), "");
  // Not looked up in the current folder.
  const DWORD cwdSize = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring cwd(cwdSize, L'\0');
  cwd.resize(::GetCurrentDirectoryW(cwdSize, cwd.data()));
  const std::wstring wtmp(tmp.path().begin(), tmp.path().end());
  ASSERT_TRUE(::SetCurrentDirectoryW(wtmp.c_str()));
  EXPECT_EQ(findOnPath("morrow-here"), "");
  ::SetCurrentDirectoryW(cwd.c_str());
}

TEST(WindowsProcess, TheChildGetsItsArgumentsAsGiven) {
  std::vector<std::string> argv{selfPath()};
  argv.insert(argv.end(), std::begin(kArgs), std::end(kArgs));
  auto p = Process::Start(argv, {.env = {"MORROW_SEAM_CHILD=args"}});
  ASSERT_TRUE(p) << p.error().Text();
  core::Error err = (*p)->Wait();
  EXPECT_FALSE(err) << err.Text();
}

TEST(WindowsProcess, OnlyTheStandardHandlesPassToTheChild) {
  // A handle this process left inheritable.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE leaky = ::CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(leaky, nullptr);
  auto p = Process::Start({selfPath(), std::to_string(reinterpret_cast<uintptr_t>(leaky))},
                          {.env = {"MORROW_SEAM_CHILD=handle"}, .noInput = true});
  ASSERT_TRUE(p) << p.error().Text();
  core::Error err = (*p)->Wait();
  ::CloseHandle(leaky);
  EXPECT_FALSE(err) << "the child holds the handle: " << err.Text();

  // The child's check does see a handle that is inherited: started the
  // plain way, inheriting every inheritable handle, it holds this one.
  leaky = ::CreateEventW(&sa, TRUE, FALSE, nullptr);
  const std::string self = selfPath();
  std::wstring cmd = L"\"" + std::wstring(self.begin(), self.end()) + L"\" " +
                     std::to_wstring(reinterpret_cast<uintptr_t>(leaky));
  ::SetEnvironmentVariableW(L"MORROW_SEAM_CHILD", L"handle");
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  ::SetEnvironmentVariableW(L"MORROW_SEAM_CHILD", nullptr);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(leaky);
  EXPECT_EQ(code, 5u);
}

TEST(WindowsProcess, AnExitCodeIsReportedAsSuch) {
  auto p = Process::Start({selfPath(), "x"}, {.env = {"MORROW_SEAM_CHILD=unknown"}});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->Wait().Text(), "exit status 9");
}

// A plain Winsock datagram socket of the test's own on 127.0.0.1.
class Peer {
 public:
  explicit Peer(uint16_t to) {
    s_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s_, reinterpret_cast<sockaddr*>(&self), sizeof self);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(to);
  }
  ~Peer() { ::closesocket(s_); }
  void send(std::string_view data) {
    ::sendto(s_, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
  }
  std::string receive() {
    DWORD ms = 5000;
    ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    char buf[64];
    const int n = ::recv(s_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : std::string();
  }
  uint16_t localPort() const {
    sockaddr_in a{};
    int len = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  sockaddr_in to_{};
};

TEST(WindowsUdp, ASenderIsAnsweredAndKnownAsThisUsersWhileItLives) {
  auto s = UdpSocket::Listen("127.0.0.1", 0);
  ASSERT_TRUE(s) << s.error().Text();
  auto sock = *s;
  UdpEndpoint gone;
  {
    Peer peer(sock->port());
    peer.send("ping");
    char buf[16];
    UdpEndpoint from;
    auto n = sock->ReadFrom(buf, sizeof buf, &from);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::string(buf, *n), "ping");
    EXPECT_EQ(from.String(), "127.0.0.1:" + std::to_string(peer.localPort()));
    ASSERT_FALSE(sock->WriteTo("pong", from));
    EXPECT_EQ(peer.receive(), "pong");
    EXPECT_TRUE(sentByThisUser(from)) << from.String();
    gone = from;
  }
  // Once the sender's socket has closed, nothing says who sent from there.
  EXPECT_FALSE(sentByThisUser(gone)) << gone.String();
  EXPECT_FALSE(sentByThisUser(UdpEndpoint{}));
}

}  // namespace
}  // namespace morrow::platform
