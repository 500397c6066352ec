#include "tether/message.h"

#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace morrow::tether {

std::string Message::Marshal() const {
  std::string out = appendMap({}, 1, Tags);
  if (!DataString.empty()) out = appendField(std::move(out), 2, DataString);
  if (!DataBytes.empty()) out = appendField(std::move(out), 3, DataBytes);
  return out;
}

std::string Message::String() const {
  std::string tags;
  for (const auto& [k, v] : Tags) {
    tags += fmt::format("{}={} ", k, core::Quote(v));
  }
  return fmt::format("tags{{{}}} data_string={} data_bytes={} bytes", tags,
                     core::Quote(DataString), DataBytes.size());
}

std::string Message::Type() const {
  auto it = Tags.find(std::string(kTypeTag));
  return it == Tags.end() ? std::string() : it->second;
}

core::Result<Message> Unmarshal(std::string_view payload) {
  Message m;
  auto err = fields(payload, [&m](uint64_t field, std::string_view bytes) {
    switch (field) {
      case 1: {
        std::string_view key, value;
        // A damaged entry still counts: the peer meant a tag, and what was
        // read before the fault is the best reading of it.
        (void)fields(bytes, [&](uint64_t f, std::string_view b) {
          if (f == 1) key = b;
          if (f == 2) value = b;
        });
        m.Tags.insert_or_assign(std::string(key), std::string(value));
        break;
      }
      case 2:
        m.DataString.assign(bytes);
        break;
      case 3:
        m.DataBytes.assign(bytes);
        break;
    }
  });
  if (err) return core::Fail(err);
  return m;
}

std::string SessionReply::Marshal() const {
  std::string out;
  // int32 fields go out as the varint of their 64-bit sign extension, as
  // protocol buffers write them.
  if (ResultCode != 0) {
    out = appendVarintField(std::move(out), 1, static_cast<uint64_t>(static_cast<int64_t>(ResultCode)));
  }
  if (RequestType != 0) {
    out = appendVarintField(std::move(out), 2, static_cast<uint64_t>(static_cast<int64_t>(RequestType)));
  }
  out = appendMap(std::move(out), 3, Tags);
  out = appendMap(std::move(out), 4, DataMap);
  if (!DataString.empty()) out = appendField(std::move(out), 5, DataString);
  return out;
}

}  // namespace morrow::tether
