// A small HTTP/2 client (prior-knowledge h2c) built on nghttp2, standing in
// for a game client that a test drives frame by frame: header lists past
// what the relay takes, bodies sent before the relay's settings were read,
// connections that open and then sit idle.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "h2_peer.h"

namespace morrow::testsupport {

class H2Client {
 public:
  // Connects and queues the preface and an empty SETTINGS frame; nothing is
  // sent before the first Send or Wait.
  explicit H2Client(const std::string& addr);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  struct Stream {
    int status = 0;
    Fields headers;   // the response's, pseudo-headers left out
    Fields trailers;
    std::string body;
    bool closed = false;
    uint32_t resetCode = 0;  // the RST_STREAM code that ended it, 0 if none
  };

  // Queues a request with `fields` after the pseudo-headers (GET unless a
  // body is given, then POST) and `body` as its whole body; returns its
  // stream id. nghttp2 sends the body as flow control allows.
  int32_t Submit(const std::string& path, const Fields& fields = {}, std::string body = "");
  // Writes everything nghttp2 has queued, reading nothing.
  void Send();
  // Sends and reads until stream `id` has closed or the connection has
  // ended, for at most `limit`; returns the stream as it then stands.
  Stream Wait(int32_t id, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends and reads until the relay closes the connection, for at most
  // `limit`; true when it did.
  bool WaitClosed(std::chrono::milliseconds limit);

  // A setting the relay sent, once its SETTINGS frame has been read.
  std::optional<uint32_t> Setting(nghttp2_settings_id id) const;
  // The error code of the relay's GOAWAY, if one came.
  std::optional<uint32_t> goaway() const { return goaway_; }
  bool closed() const { return closed_; }

 private:
  // One round: write what is queued, then read what is there within
  // `wait`. False once the connection is over.
  bool Pump(std::chrono::milliseconds wait);

  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                          nghttp2_data_source*, void*);

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::map<int32_t, std::string> bodies_;  // request bodies still to send
  std::map<nghttp2_settings_id, uint32_t> settings_;
  std::optional<uint32_t> goaway_;
  bool closed_ = false;
};

}  // namespace morrow::testsupport
