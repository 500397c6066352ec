// The development realm's login service: the game client's gRPC login
// (tools/standin-client/login.proto), in cleartext on 127.0.0.1, reached
// through the companion's login relay. SignIn accepts only a launch ticket
// that the site issued and that is still good; News streams a few items to a
// signed-in session.
//
// Limits: messages of at most 64 KiB, at most 8 calls served at once, 100
// sessions remembered (the oldest is forgotten first), 100 news items a call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "devrealm/accounts.h"
#include "devrealm/site.h"

namespace morrow::devrealm {

class LoginServer {
 public:
  LoginServer(Accounts& accounts, LogFn log);
  ~LoginServer();

  // Serves on 127.0.0.1:port (0: the system's choice).
  core::Error Start(uint16_t port);
  uint16_t port() const { return port_; }
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace morrow::devrealm
