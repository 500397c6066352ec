// Which user a local UDP socket belongs to: the system's UDP tables give
// each bound socket's owning process, and the process's token its user.
#include "platform/windows/winsock.h"
#include "platform/windows/win.h"

#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/udp_socket.h"

#include "platform/socket_address.h"

namespace morrow::platform {
namespace {

// A table this long holds some 100,000 sockets. A longer one is not read,
// and then nothing is certain.
constexpr DWORD kTableLimit = 4 << 20;

// The table of one address family, or empty when it cannot be read whole.
std::vector<char> udpTable(ULONG family) {
  DWORD size = 0;
  ::GetExtendedUdpTable(nullptr, &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
  for (int attempt = 0; attempt < 3 && size > 0 && size <= kTableLimit; ++attempt) {
    std::vector<char> table(size);
    const DWORD rc = ::GetExtendedUdpTable(table.data(), &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
    if (rc == NO_ERROR) return table;
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
  }
  return {};
}

// True when process `pid` runs as the same user as this one.
bool sameUser(DWORD pid) {
  if (pid == ::GetCurrentProcessId()) return true;
  auto userOf = [](HANDLE process, std::vector<char>& buf) -> PSID {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buf.resize(size);
    const bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    ::CloseHandle(token);
    return ok ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid : nullptr;
  };
  UniqueHandle other(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!other) return false;
  std::vector<char> mine, theirs;
  PSID a = userOf(::GetCurrentProcess(), mine), b = userOf(other.get(), theirs);
  return a && b && ::EqualSid(a, b);
}

}  // namespace

bool sentByThisUser(const UdpEndpoint& sender) {
  const sockaddr_storage ss = storage(sender.addr_);
  const uint16_t port = sender.port();  // host order
  if (port == 0) return false;
  // The sender's address as IPv4 (plain, or carried in IPv6 form) and IPv6.
  bool haveV4 = false;
  in_addr v4{};
  in6_addr v6{};
  if (ss.ss_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr;
    haveV4 = true;
    std::memset(&v6, 0, sizeof v6);
    v6.s6_addr[10] = v6.s6_addr[11] = 0xff;
    std::memcpy(&v6.s6_addr[12], &v4, 4);
  } else if (ss.ss_family == AF_INET6) {
    v6 = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, &v6.s6_addr[12], 4);
      haveV4 = true;
    }
  } else {
    return false;
  }

  // Every socket that could have sent from there must be this user's.
  bool found = false;
  std::vector<char> t4 = udpTable(AF_INET), t6 = udpTable(AF_INET6);
  if (t4.empty() || t6.empty()) return false;
  const auto* rows4 = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(t4.data());
  for (DWORD i = 0; i < rows4->dwNumEntries; ++i) {
    const auto& r = rows4->table[i];
    if (ntohs(static_cast<uint16_t>(r.dwLocalPort)) != port || !haveV4) continue;
    if (r.dwLocalAddr != v4.s_addr && r.dwLocalAddr != INADDR_ANY) continue;
    if (!sameUser(r.dwOwningPid)) return false;
    found = true;
  }
  const auto* rows6 = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(t6.data());
  static const unsigned char any[16] = {};
  for (DWORD i = 0; i < rows6->dwNumEntries; ++i) {
    const auto& r = rows6->table[i];
    if (ntohs(static_cast<uint16_t>(r.dwLocalPort)) != port) continue;
    if (std::memcmp(r.ucLocalAddr, v6.s6_addr, 16) != 0 && std::memcmp(r.ucLocalAddr, any, 16) != 0) continue;
    if (!sameUser(r.dwOwningPid)) return false;
    found = true;
  }
  return found;
}

}  // namespace morrow::platform
