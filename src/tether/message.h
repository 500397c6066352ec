// The bodies carried by tether data datagrams.
//
// A Message is the protocol-buffers message TetherMessage:
//   1 tags        map<string, string>  one entry per tag, keys ascending
//   2 data_string string               only when not empty
//   3 data_bytes  bytes                only when not empty
// A SessionReply travels inside a reply's DataBytes:
//   1 result_code int32 | 2 request_type int32 | 3 tags map<string, string> |
//   4 data_map map<string, string> | 5 data_string string
// Equal values always encode to equal bytes (tags are kept in a std::map,
// whose order is by byte value).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tether/wire.h"

namespace morrow::tether {

using TagMap = std::map<std::string, std::string>;

// The tag that names a message ("request_open_session", ...).
inline constexpr std::string_view kTypeTag = "message_type_name";

struct Message {
  TagMap Tags;
  std::string DataString;
  std::string DataBytes;

  // The protocol-buffers encoding; an empty message is zero bytes.
  std::string Marshal() const;

  // The text form used in log records:
  //   tags{k1="v1" k2="v2" } data_string="..." data_bytes=N bytes
  // keys ascending, values and the data string quoted as core::Quote does.
  std::string String() const;

  // The "message_type_name" tag, or empty text when it is absent.
  std::string Type() const;

  bool operator==(const Message&) const = default;
};

// Decodes a Message body. Unknown fields are skipped; a repeated field keeps
// its last value, a repeated tag key its last entry. A map entry whose own
// bytes are damaged still yields a tag made of what was read before the
// fault (an absent key or value is empty). A body that does not walk is
// errProto.
core::Result<Message> Unmarshal(std::string_view payload);

struct SessionReply {
  int32_t ResultCode = 0;
  int32_t RequestType = 0;
  TagMap Tags{};
  TagMap DataMap{};
  std::string DataString{};

  // The protocol-buffers encoding; zero fields are left out, negative codes
  // take ten bytes (their 64-bit sign extension). There is no decoder.
  std::string Marshal() const;
};

}  // namespace morrow::tether
