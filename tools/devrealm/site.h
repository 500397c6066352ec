// The development realm's account site over HTTP/1.1 on 127.0.0.1: the
// sign-in page, the token and launch endpoints, "/download/" and the
// published files under "/downloads/".
//
//   GET  /api/identity/companion/authorize?...   the sign-in page
//   POST /api/identity/companion/authorize       its form: "Sign in" redirects
//        back with a code, "Cancel" with error=access_denied
//   POST /api/identity/companion/token           code (PKCE S256) and refresh grants
//   POST /api/identity/companion/launch          a launch ticket for the bearer
//   GET  /downloads/<file>                       from the data folder's downloads
//   GET  /download/, GET /                       small pages
//
// Limits on what it reads: request heads of 8 KiB, bodies of 64 KiB, 10
// seconds to read a request, 30 seconds idle between requests on one
// connection, 64 connections at once (more are closed at once). Every request
// is logged as one line: method, path (without the query, which may carry a
// code), status and body bytes.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "devrealm/accounts.h"

namespace morrow::devrealm {

using LogFn = std::function<void(const std::string&)>;

inline constexpr size_t kMaxHead = 8 << 10;
inline constexpr size_t kMaxBody = 64 << 10;
inline constexpr size_t kMaxConnections = 64;

class Site {
 public:
  // Serves on io's threads once Listen succeeded; downloadsDir holds the
  // files served under "/downloads/".
  Site(boost::asio::io_context& io, Accounts& accounts, std::string downloadsDir, LogFn log);
  ~Site();

  // Listens on 127.0.0.1:port (0: the system's choice).
  core::Error Listen(uint16_t port);
  uint16_t port() const;
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morrow::devrealm
