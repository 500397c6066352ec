// Header lists for the relay: name/value pairs stored in one byte string so
// that a request's or response's fields cost two allocations, not two per
// field, and handed to nghttp2 as an nghttp2_nv array. Also the one rule for
// the fields the relay leaves out, which both of its sides apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace morrow::relay {

// The most a header list may hold, each field counted as its name and value
// plus 32 bytes, as HTTP/2 counts it: a request's head, a response's head and
// a response's trailers each. The relay advertises it on both sides as
// SETTINGS_MAX_HEADER_LIST_SIZE and resets a stream that goes past it, so a
// peer cannot make it hold more than this per stream however well the list
// compresses. A login call's metadata is a small fraction of it.
inline constexpr size_t kMaxHeaderList = 32 * 1024;

// One field's share of a header list (see kMaxHeaderList).
constexpr size_t fieldSize(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 32;
}

class Headers {
 public:
  void Clear() {
    bytes_.clear();
    entries_.clear();
  }
  // Clear, and give the storage back too when it has grown past `keep`
  // bytes, so that a list kept for reuse holds no more than an ordinary
  // request needs.
  void Reset(size_t keep) {
    if (capacity() > keep) {
      std::string().swap(bytes_);
      std::vector<Entry>().swap(entries_);
    }
    Clear();
  }
  // The heap bytes the list holds on to, used or not.
  size_t capacity() const { return bytes_.capacity() + entries_.capacity() * sizeof(Entry); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  void Add(std::string_view name, std::string_view value) {
    entries_.push_back({static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(name.size()),
                        static_cast<uint32_t>(bytes_.size() + name.size()),
                        static_cast<uint32_t>(value.size())});
    bytes_.append(name);
    bytes_.append(value);
  }

  std::string_view Name(size_t i) const {
    return {bytes_.data() + entries_[i].name, entries_[i].nameLen};
  }
  std::string_view Value(size_t i) const {
    return {bytes_.data() + entries_[i].value, entries_[i].valueLen};
  }

  // Appends every field to `out` as nghttp2_nv entries pointing into this
  // list; valid until the list next changes.
  void AppendTo(std::vector<nghttp2_nv>& out) const {
    for (size_t i = 0; i < entries_.size(); i++) out.push_back(Nv(Name(i), Value(i)));
  }

  static nghttp2_nv Nv(std::string_view name, std::string_view value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NONE};
  }

 private:
  struct Entry {
    uint32_t name, nameLen, value, valueLen;
  };
  std::string bytes_;
  std::vector<Entry> entries_;
};

// Header names (canonical spelling) never copied in either direction. "Te"
// is not among them: the relay sets it to "trailers" itself.
inline constexpr std::string_view hopHeaders[] = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
    "Upgrade",    "Trailer",    "Content-Length"};

// The way a header list travels through the relay: a request's head from the
// client to the login service, or a response's head back.
enum class Direction : uint8_t { Request, Response };

// True for a field the relay never copies, in any letter case: hopHeaders
// either way; in a request also the fields it sets itself ("Te") or that name
// the connection rather than the message ("Host", which becomes the upstream
// authority, and "HTTP2-Settings", which belongs to the h2c upgrade).
bool dropsHeader(std::string_view name, Direction direction);

}  // namespace morrow::relay
