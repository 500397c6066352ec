// Which user a local UDP socket belongs to, from the kernel's socket tables.
//
// Each line of /proc/net/udp (IPv4) and /proc/net/udp6 (IPv6) describes one
// socket: its local address and port in hexadecimal, then, eighth, the
// owner's uid. An address is written as 32-bit words, each the word's
// value in this machine's byte order ("0100007F" is 127.0.0.1 here), the
// port as a plain hexadecimal number.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/eintr.h"
#include "platform/linux/unique_fd.h"
#include "platform/udp_socket.h"

#include "platform/socket_address.h"

namespace morrow::platform {

namespace {

// A table this long holds some 30,000 sockets. A longer one is not read to
// its end, and then nothing found in it is certain.
constexpr size_t kTableLimit = 4 << 20;

using Addr16 = std::array<unsigned char, 16>;

// A sender as the tables would show it: an IPv4 address (plain or carried
// in IPv6 form) in both its IPv4 and its IPv6 forms; an IPv6 one only as
// that.
struct Wanted {
  uint16_t port = 0;
  std::optional<std::array<unsigned char, 4>> v4;
  Addr16 v6{};
};

std::optional<Wanted> wanted(const sockaddr_storage& ss) {
  Wanted w;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    w.port = ntohs(a->sin_port);
    w.v4.emplace();
    std::memcpy(w.v4->data(), &a->sin_addr, 4);
    w.v6[10] = w.v6[11] = 0xFF;
    std::memcpy(&w.v6[12], &a->sin_addr, 4);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    w.port = ntohs(a->sin6_port);
    std::memcpy(w.v6.data(), &a->sin6_addr, 16);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      w.v4.emplace();
      std::memcpy(w.v4->data(), &w.v6[12], 4);
    }
  } else {
    return std::nullopt;
  }
  return w;
}

std::optional<uint32_t> hexNumber(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

std::optional<uint32_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The address bytes of "<words>:<port>" and its port; `bytes` is 4 or 16.
bool readAddress(std::string_view field, size_t bytes, unsigned char* addr, uint16_t* port) {
  const size_t colon = field.find(':');
  if (colon != bytes * 2) return false;
  for (size_t i = 0; i < bytes / 4; ++i) {
    auto word = hexNumber(field.substr(i * 8, 8));
    if (!word) return false;
    std::memcpy(addr + i * 4, &*word, 4);  // the word as this machine holds it
  }
  auto p = hexNumber(field.substr(colon + 1));
  if (!p || *p > 0xFFFF) return false;
  *port = static_cast<uint16_t>(*p);
  return true;
}

// What one table says of the sender.
struct Finding {
  bool found = false;    // a socket that could have sent it
  bool foreign = false;  // one of those belongs to another user
  bool unreadable = false;
};

// Reads `path` (addresses of `bytes` bytes) and notes every socket bound to
// the sender's port at the sender's address or at the wildcard address.
void scan(const char* path, size_t bytes, const unsigned char* want, uint16_t port, uid_t me,
          Finding* f) {
  UniqueFd fd(retryOnEintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
  if (!fd) {
    // No IPv6 table on a system without IPv6: no IPv6 sockets either.
    if (errno != ENOENT) f->unreadable = true;
    return;
  }
  const std::array<unsigned char, 16> any{};
  std::string pending;
  std::array<char, 16384> buf;
  size_t total = 0;
  bool header = true;
  auto line = [&](std::string_view l) {
    if (std::exchange(header, false)) return;  // the column titles
    std::string_view fields[8];
    size_t n = 0;
    for (size_t i = 0; i < l.size() && n < 8;) {
      while (i < l.size() && l[i] == ' ') ++i;
      size_t end = l.find(' ', i);
      if (end == std::string_view::npos) end = l.size();
      if (end > i) fields[n++] = l.substr(i, end - i);
      i = end;
    }
    if (n < 8) return;
    unsigned char addr[16];
    uint16_t p = 0;
    if (!readAddress(fields[1], bytes, addr, &p) || p != port) return;
    if (std::memcmp(addr, want, bytes) != 0 && std::memcmp(addr, any.data(), bytes) != 0) return;
    auto uid = decimal(fields[7]);
    f->found = true;
    if (!uid || *uid != me) f->foreign = true;
  };
  for (;;) {
    ssize_t got = retryOnEintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (got < 0) {
      f->unreadable = true;
      return;
    }
    if (got == 0) break;
    total += static_cast<size_t>(got);
    pending.append(buf.data(), static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (total >= kTableLimit) {
      f->unreadable = true;
      return;
    }
  }
  if (!pending.empty()) line(pending);
}

}  // namespace

bool sentByThisUser(const UdpEndpoint& sender) {
  const sockaddr_storage ss = storage(sender.addr_);
  auto w = wanted(ss);
  if (!w || w->port == 0) return false;
  const uid_t me = ::geteuid();
  Finding f;
  if (w->v4) scan("/proc/net/udp", 4, w->v4->data(), w->port, me, &f);
  // An IPv6 socket may send IPv4 datagrams too, from an IPv4 address in
  // IPv6 form or from the wildcard address.
  scan("/proc/net/udp6", 16, w->v6.data(), w->port, me, &f);
  return f.found && !f.foreign && !f.unreadable;
}

}  // namespace morrow::platform
