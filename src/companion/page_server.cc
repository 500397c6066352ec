#include "companion/page_server.h"

#include <condition_variable>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "companion/page_request_reader.h"
#include "platform/inherit.h"

namespace morrow::companion {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Bytes asked of the socket at a time.
constexpr size_t kReadSize = 8192;

std::string_view asString(net::const_buffer b) {
  return {static_cast<const char*>(b.data()), b.size()};
}

}  // namespace

struct PageServer::Registry {
  std::mutex mu;                 // guards the fields below
  std::condition_variable gone;  // signalled as connections end
  std::map<uint64_t, std::weak_ptr<PageSession>> sessions;
  uint64_t nextId = 0;
  bool stopping = false;

  void forget(uint64_t id) {
    std::lock_guard lock(mu);
    sessions.erase(id);
    gone.notify_all();
  }
  // The connections still open, as owners (taken outside the lock's
  // release of the last owner, which would call forget).
  std::vector<std::shared_ptr<PageSession>> live() {
    std::vector<std::shared_ptr<PageSession>> all;
    std::lock_guard lock(mu);
    for (auto& [id, weak] : sessions) {
      if (auto s = weak.lock()) all.push_back(std::move(s));
    }
    return all;
  }
};

// One connection: read a request, answer it, and again, until the client
// closes, a limit runs out or the server shuts down.
class PageSession : public std::enable_shared_from_this<PageSession> {
 public:
  PageSession(tcp::socket socket, PageServer& server, uint64_t id)
      : stream_(std::move(socket)),
        server_(server),
        limits_(server.limits_),
        registry_(server.registry_),
        id_(id) {}
  ~PageSession() { registry_->forget(id_); }

  auto executor() { return stream_.get_executor(); }

  void start() {
    net::dispatch(executor(), beast::bind_front_handler(&PageSession::readHeader, shared_from_this()));
  }

  // Shutdown: an idle connection closes now, a busy one after its reply.
  void shutdown() {
    closing_ = true;
    if (!busy_) close();
  }

  // Sends a reply (on the strand); the connection then reads the next
  // request unless it is closing.
  void reply(PageResponse res) {
    if (head_) {
      // The length of the body a GET would have had, without the body.
      res.prepare_payload();
      const auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    } else {
      res.prepare_payload();
    }
    // A handler may close the connection; the client and shutdown may too.
    // An HTTP/1.0 client that keeps the connection is told so.
    const bool keep = res.keep_alive() && keepAlive_ && !closing_;
    res.version(version_);
    res.keep_alive(keep);
    auto msg = std::make_shared<PageResponse>(std::move(res));
    stream_.expires_after(limits_.write);
    http::async_write(stream_, *msg,
                      [self = shared_from_this(), msg](error_code ec, size_t) {
                        self->written(ec, !msg->keep_alive());
                      });
  }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void readHeader() {
    busy_ = false;
    if (closing_) return close();
    reader_.emplace(limits_);
    stream_.expires_after(limits_.headerRead);
    take();
  }

  // Offers the parser what has arrived; reads more while it needs more.
  void take() {
    size_t used;
    const auto step = reader_->Offer(asString(buffer_.data()), &used);
    buffer_.consume(used);
    if (step == PageRequestReader::Step::Bad) return refuse(reader_->error());
    if (!busy_ && reader_->headerDone()) {
      if (!onHeader(step == PageRequestReader::Step::Done)) return;
    }
    if (step == PageRequestReader::Step::Done) return onRequest();
    stream_.async_read_some(buffer_.prepare(kReadSize),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->refuse(ec);
                              self->take();
                            });
  }

  // The request's header has been read. Returns false when the connection
  // goes on elsewhere: a "100 Continue" is being sent first.
  bool onHeader(bool whole) {
    busy_ = true;
    const auto& req = reader_->request();
    head_ = req.method() == http::verb::head;
    keepAlive_ = req.keep_alive();
    version_ = req.version() == 10 ? 10 : 11;
    if (whole) return true;
    stream_.expires_after(limits_.bodyRead);
    if (version_ < 11 || !beast::iequals(req[http::field::expect], "100-continue")) return true;
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(stream_, *cont, [self = shared_from_this(), cont](error_code ec, size_t) {
      if (ec) return self->close();
      self->stream_.expires_after(self->limits_.bodyRead);
      self->take();
    });
    return false;
  }

  void onRequest() {
    stream_.expires_never();
    server_.dispatch(shared_from_this(), reader_->Release());
  }

  // A request that could not be read: the sizes and malformed requests get
  // their status and the connection closes; anything else (the client went
  // away, a time limit ran out) closes it at once.
  void refuse(error_code ec) {
    keepAlive_ = false;
    head_ = false;
    if (ec == http::error::header_limit) {
      return reply(textReply(http::status::request_header_fields_too_large,
                             "431 Request Header Fields Too Large\n"));
    }
    if (ec == http::error::body_limit) {
      return reply(textReply(http::status::payload_too_large, "413 Request Entity Too Large\n"));
    }
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return reply(textReply(http::status::bad_request, "400 Bad Request\n"));
    }
    close();
  }

  void written(error_code ec, bool closeAfter) {
    if (ec || closeAfter) return close();
    readHeader();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<PageRequestReader> reader_;  // of the request being read
  PageServer& server_;  // only while its io_context runs
  const PageServerLimits limits_;
  const std::shared_ptr<PageServer::Registry> registry_;
  const uint64_t id_;
  bool busy_ = false;      // a request is being read past its header, handled or answered
  bool closing_ = false;   // the server is shutting down
  bool head_ = false;      // the request is a HEAD
  bool keepAlive_ = true;  // the client keeps the connection
  unsigned version_ = 11;  // of the request: 10 or 11
};

PageServer::PageServer(tcp::acceptor listener, Router routes, PageServerLimits limits,
                       core::Logger& log)
    : io_(static_cast<net::io_context&>(listener.get_executor().context())),
      listener_(std::move(listener)),
      retry_(io_),
      routes_(std::move(routes)),
      limits_(limits),
      log_(log),
      registry_(std::make_shared<Registry>()) {}

PageServer::~PageServer() = default;

size_t PageServer::connections() const {
  std::lock_guard lock(registry_->mu);
  return registry_->sessions.size();
}

void PageServer::accept() {
  listener_.async_accept(net::make_strand(io_),
                         beast::bind_front_handler(&PageServer::onAccept, this));
}

void PageServer::onAccept(error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !listener_.is_open()) return;
  if (ec) {
    // Out of descriptors, most likely: try again shortly rather than spin.
    log_.Warn("the page listener could not accept a connection", {{"err", ec.message()}});
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](error_code e) {
      if (!e) accept();
    });
    return;
  }
  std::shared_ptr<PageSession> session;
  // A connection that helpers started later could inherit is not served.
  const bool kept = !platform::keepFromChildren(socket.native_handle());
  {
    std::lock_guard lock(registry_->mu);
    if (kept && !registry_->stopping && registry_->sessions.size() < limits_.connections) {
      const uint64_t id = registry_->nextId++;
      session = std::make_shared<PageSession>(std::move(socket), *this, id);
      registry_->sessions[id] = session;
    }
  }
  if (session) {
    session->start();
  } else {
    error_code ignored;
    socket.close(ignored);
  }
  accept();
}

void PageServer::dispatch(std::shared_ptr<PageSession> session,
                          http::request<http::string_body> msg) {
  const std::string method(msg.method_string());
  auto req = parseTarget(std::move(msg));
  if (!req) {
    PageResponse bad = textReply(http::status::bad_request, "400 Bad Request\n");
    bad.keep_alive(false);
    return session->reply(std::move(bad));
  }
  PageResponse refusal;
  const Router::Route* route = routes_.find(method, req->path, refusal);
  if (!route) return session->reply(std::move(refusal));
  auto run = [route](const PageRequest& r) {
    try {
      return route->handler(r);
    } catch (const std::exception&) {
      // A handler's fault must not take the server down with it.
      return textReply(http::status::internal_server_error, "500 Internal Server Error\n");
    }
  };
  if (route->runs == Runs::onNetwork) return session->reply(run(*req));
  handlers_.start([session, run, r = std::move(*req)] {
    PageResponse res = run(r);
    net::post(session->executor(), [session, res = std::move(res)]() mutable {
      session->reply(std::move(res));
    });
  });
}

void PageServer::serve(const core::Context& quit) {
  auto work = net::make_work_guard(io_);
  net::post(io_, [this] { accept(); });
  std::vector<std::thread> pool;
  for (int i = 0; i < std::max(1, limits_.threads); ++i) pool.emplace_back([this] { io_.run(); });

  quit.Wait();
  shutdown();

  work.reset();
  io_.stop();
  for (auto& t : pool) t.join();
}

void PageServer::shutdown() {
  {
    std::lock_guard lock(registry_->mu);
    registry_->stopping = true;
  }
  // Each step runs on the io_context's threads and is waited for, so that
  // nothing is left undone once the io_context stops.
  std::promise<void> closed;
  net::post(io_, [this, &closed] {
    error_code ignored;
    listener_.close(ignored);
    retry_.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  onEverySession([](PageSession& s) { s.shutdown(); });

  bool idle;
  {
    std::unique_lock lock(registry_->mu);
    idle = registry_->gone.wait_for(lock, limits_.shutdownGrace,
                                    [this] { return registry_->sessions.empty(); });
  }
  // Requests still in flight (a handler that waits) lose their connection.
  if (!idle) onEverySession([](PageSession& s) { s.close(); });
}

void PageServer::onEverySession(void (*fn)(PageSession&)) {
  auto live = registry_->live();
  std::latch done(static_cast<std::ptrdiff_t>(live.size()));
  for (auto& s : live) {
    net::post(s->executor(), [s, fn, &done] {
      fn(*s);
      done.count_down();
    });
  }
  done.wait();
}

}  // namespace morrow::companion
