/*
 * Drives an HTTP/2 client session over a plain TCP socket on loopback. nghttp2 only turns frames
 * into bytes and back. Send drains its queued output to the socket, and Pump sends, then reads
 * once and feeds those bytes in. The static callbacks get this object as user data and record each
 * stream's status, headers, trailers, body and close code, plus the peer's SETTINGS and any
 * GOAWAY. Submit queues requests whose bodies ReadBody hands out later from bodies_. Wait and
 * WaitClosed repeat Pump until a stream or the connection ends, or time runs out.
 */
#include "h2_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace morrow::testsupport {

namespace {

// The pair points into the two strings; with NGHTTP2_NV_FLAG_NONE, nghttp2 copies them during the
// submit call, so they need only outlive that call.
nghttp2_nv nv(const std::string& n, const std::string& v) {
  return {(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

H2Client::H2Client(const std::string& addr) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The host part of addr is ignored: only the digits after the first colon are used, and the
  // address is always 127.0.0.1.
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1))));
  // A failed connect only marks closed_, so every later Pump, Wait or WaitClosed returns at once.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) closed_ = true;
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The socket becomes nonblocking only after connect, so connect itself blocks until the
  // connection is up or refused.
  fcntl(fd_, F_SETFL, O_NONBLOCK);

  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Let a test send header lists far past what any peer takes.
  nghttp2_option_set_max_send_header_block_length(opt, size_t(1) << 26);
  // this is the user data that each static callback casts back to H2Client.
  nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  // The SETTINGS frame carries no entries; nghttp2 puts the client preface ahead of it in the
  // first mem_send output.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Client::~H2Client() {
  nghttp2_session_del(session_);
  close(fd_);
}

int32_t H2Client::Submit(const std::string& path, const Fields& fields, std::string body) {
  // These are static, so the pairs built from them point at strings that live for the whole
  // program.
  static const std::string method = ":method", scheme = ":scheme", authority = ":authority",
                           pathName = ":path", get = "GET", post = "POST", http = "http",
                           host = "relay";
  // Pseudo-headers come first, as HTTP/2 requires; the fields given by the caller follow them in
  // their own order.
  std::vector<nghttp2_nv> nvs = {nv(method, body.empty() ? get : post), nv(scheme, http),
                                 nv(authority, host), nv(pathName, path)};
  for (const auto& [n, v] : fields) nvs.push_back(nv(n, v));
  nghttp2_data_provider provider{};
  provider.read_callback = &ReadBody;
  bool hasBody = !body.empty();
  // Without a data provider, nghttp2 ends the stream on the HEADERS frame, so a GET sends no DATA
  // at all.
  int32_t id = nghttp2_submit_request(session_, nullptr, nvs.data(), nvs.size(),
                                      hasBody ? &provider : nullptr, nullptr);
  if (id > 0) {
    // operator[] creates an empty Stream record now, so Wait finds one even before any answer
    // arrives.
    streams_[id];
    if (hasBody) bodies_[id] = std::move(body);
  }
  return id;
}

void H2Client::Send() {
  std::string out;
  // All queued frames are gathered first, so that one write loop can send them together.
  for (;;) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), n);
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t off = 0;
  // Each 50 ms poll waits for room in the socket buffer; a peer that reads nothing for 10 seconds
  // ends the loop.
  while (off < out.size() && std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t w = send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    // A send error, or 0 bytes sent, counts as the end of the connection.
    if (w <= 0) {
      closed_ = true;
      return;
    }
    off += w;
  }
}

bool H2Client::Pump(std::chrono::milliseconds wait) {
  if (closed_) return false;
  Send();
  if (closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  // Nothing to read within wait is not an error; the connection stays open and true is returned.
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  uint8_t buf[65536];
  ssize_t n = read(fd_, buf, sizeof buf);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  // A negative result from mem_recv means the peer's bytes broke the protocol, so the connection
  // is treated as over.
  if (nghttp2_session_mem_recv(session_, buf, n) < 0) {
    closed_ = true;
    return false;
  }
  return true;
}

H2Client::Stream H2Client::Wait(int32_t id, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // An unknown id gets a fresh record that is never closed, so Wait then runs for the whole limit
  // unless the connection ends first.
  while (!streams_[id].closed && std::chrono::steady_clock::now() < end &&
         Pump(std::chrono::milliseconds(20))) {
  }
  return streams_[id];
}

bool H2Client::WaitClosed(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && Pump(std::chrono::milliseconds(20))) {
  }
  return closed_;
}

std::optional<uint32_t> H2Client::Setting(nghttp2_settings_id id) const {
  auto it = settings_.find(id);
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

int H2Client::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                       const uint8_t* v, size_t vl, uint8_t, void* u) {
  auto* c = static_cast<H2Client*>(u);
  // Only HEADERS frames are recorded; header fields from any other frame type are ignored.
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  Stream& st = c->streams_[f->hd.stream_id];
  std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
  // :status starts a response block. Fields go to headers while the block is a response or the
  // status is still 1xx. A later HEADERS block on a stream that has a final status holds trailers.
  if (name == ":status") {
    st.status = std::stoi(value);
    st.headers.clear();  // a final answer replaces an informational one
  } else if (f->headers.cat == NGHTTP2_HCAT_RESPONSE || st.status < 200) {
    st.headers.emplace_back(name, value);
  } else {
    st.trailers.emplace_back(name, value);
  }
  return 0;
}

int H2Client::OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
  auto* c = static_cast<H2Client*>(u);
  // Only SETTINGS frames without ACK carry the peer's values; a later frame overwrites earlier
  // values id by id.
  if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) {
    for (size_t i = 0; i < f->settings.niv; i++)
      c->settings_[static_cast<nghttp2_settings_id>(f->settings.iv[i].settings_id)] =
          f->settings.iv[i].value;
  } else if (f->hd.type == NGHTTP2_GOAWAY) {
    // Only the latest GOAWAY's error code is kept.
    c->goaway_ = f->goaway.error_code;
  }
  return 0;
}

int H2Client::OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                     void* u) {
  // Chunks are appended in the order they arrive, so body holds the whole response body once the
  // stream has closed.
  static_cast<H2Client*>(u)->streams_[id].body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int H2Client::OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* u) {
  Stream& st = static_cast<H2Client*>(u)->streams_[id];
  st.closed = true;
  // code is 0 (NO_ERROR) when the stream ended normally rather than by RST_STREAM.
  st.resetCode = code;
  return 0;
}

ssize_t H2Client::ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len,
                           uint32_t* flags, nghttp2_data_source*, void* u) {
  std::string& body = static_cast<H2Client*>(u)->bodies_[id];
  // Each call hands out at most len bytes and erases them from the front. For example, a
  // 40000-byte body with len 16384 goes out as 16384, 16384 and 7232 bytes, and the last piece
  // carries EOF.
  size_t n = std::min(len, body.size());
  std::memcpy(buf, body.data(), n);
  body.erase(0, n);
  if (body.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace morrow::testsupport
