// A TCP listener on 127.0.0.1, on a port the system chooses, for the test
// peers that stand in for the login service.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace morrow::testsupport {

// Returns the listening descriptor (close-on-exec) and sets *port.
inline int listenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(fd, 64);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace morrow::testsupport
