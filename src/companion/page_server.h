// The page server's HTTP/1.1 side: connections, limits and shutdown, on
// Boost.Beast over the page listener.
//
// Each connection is one object whose steps chain (read the header, read
// the body, answer, read the next request) on the connection's own strand,
// so its state needs no lock. A request goes to the Router; a handler that
// may wait runs on a thread of its own (Runs::onOwnThread) and its reply is
// posted back to the connection, so a slow Play never delays a state poll.
//
// Limits keep a local process from holding the server's memory or threads:
// the header and body sizes, the time to send a request's header (which
// also closes idle keep-alive connections), to send its body and to take
// the reply, and the number of connections at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "companion/page_router.h"
#include "companion/task_group.h"
#include "core/context.h"
#include "core/log.h"

namespace morrow::companion {

struct PageServerLimits {
  // To receive a whole request header, counted from when the server starts
  // waiting for it; an idle keep-alive connection is closed when it runs out.
  std::chrono::milliseconds headerRead{10000};
  std::chrono::milliseconds bodyRead{10000};  // to receive the body after the header
  std::chrono::milliseconds write{10000};     // for the client to take the reply
  std::chrono::milliseconds shutdownGrace{2000};  // for requests in flight at shutdown
  uint32_t headerBytes = 32 * 1024;  // larger: 431
  uint64_t bodyBytes = 8 * 1024;     // larger: 413
  size_t connections = 64;           // more at once are closed unanswered
  int threads = 2;                   // running the io_context while serving
};

class PageSession;

class PageServer {
 public:
  // Takes the open listener over. Its io_context must outlive the server
  // and must not run again after serve returns.
  PageServer(boost::asio::ip::tcp::acceptor listener, Router routes, PageServerLimits limits,
             core::Logger& log);
  // Waits for the handlers still running on their own threads.
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Serves on a pool of `threads` threads until `quit` ends; then stops
  // accepting, closes idle connections, gives requests in flight up to
  // shutdownGrace to be answered, closes the rest, and returns with the
  // io_context stopped. Call once.
  void serve(const core::Context& quit);

  // Connections open now.
  size_t connections() const;

 private:
  friend class PageSession;

  void accept();
  void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  // Runs on the session's strand once a whole request has been read.
  void dispatch(std::shared_ptr<PageSession> session, http::request<http::string_body> msg);
  void shutdown();
  // Runs fn on every open connection's strand and waits until it has run.
  void onEverySession(void (*fn)(PageSession&));

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor listener_;
  boost::asio::steady_timer retry_;  // after a failed accept
  const Router routes_;
  const PageServerLimits limits_;
  core::Logger& log_;

  // The open connections, shared with them: a connection may end after the
  // server, when the io_context that holds its last handler is destroyed.
  struct Registry;
  std::shared_ptr<Registry> registry_;

  TaskGroup handlers_;  // last: joined first, while everything above still stands
};

}  // namespace morrow::companion
