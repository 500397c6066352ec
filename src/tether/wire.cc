/*
 * Writes and reads the protocol-buffers wire format for tether bodies. The append helpers chain by
 * taking the destination by value and returning it extended, and appendMap builds each map entry
 * as a small nested body before wrapping it as one length-delimited field. On the read side,
 * readVarint decodes one base-128 number, and fields walks a body key by key, passing each
 * length-delimited field to a callback and reading past varint fields.
 */
#include "tether/wire.h"

#include <utility>

namespace morrow::tether {

namespace {

constexpr uint64_t kWireVarint = 0;
constexpr uint64_t kWireBytes = 2;

// The field number goes above the three wire-type bits: field 1 with wire type 2 gives 1 << 3 | 2
// = 10.
uint64_t key(uint64_t field, uint64_t wireType) { return field << 3 | wireType; }

}  // namespace

std::string appendVarint(std::string dst, uint64_t v) {
  // Each pass writes the low seven bits with the continuation bit set; 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    dst.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  dst.push_back(static_cast<char>(v));
  return dst;
}

std::string appendVarintField(std::string dst, uint64_t field, uint64_t v) {
  dst = appendVarint(std::move(dst), key(field, kWireVarint));
  return appendVarint(std::move(dst), v);
}

std::string appendField(std::string dst, uint64_t field, std::string_view bytes) {
  dst = appendVarint(std::move(dst), key(field, kWireBytes));
  dst = appendVarint(std::move(dst), bytes.size());
  dst.append(bytes);
  return dst;
}

std::string appendMap(std::string dst, uint64_t field,
                      const std::map<std::string, std::string>& m) {
  std::string entry;
  for (const auto& [k, v] : m) {
    // Clearing here makes each map entry a nested body of its own.
    entry.clear();
    entry = appendField(std::move(entry), 1, k);
    entry = appendField(std::move(entry), 2, v);
    dst = appendField(std::move(dst), field, entry);
  }
  return dst;
}

core::Result<uint64_t> readVarint(std::string_view in, size_t& pos) {
  uint64_t v = 0;
  for (int i = 0; i < 10; i++) {
    if (pos >= in.size()) return core::Fail(errProto);
    const auto b = static_cast<uint8_t>(in[pos++]);
    // The tenth byte carries bit 63 only: anything more overflows 64 bits
    // or announces an eleventh byte.
    if (i == 9 && b > 1) return core::Fail(errProto);
    // A shift of at most 63 bits: on the tenth byte the check above allows only bit 63.
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return v;
  }
  return core::Fail(errProto);  // not reached: the tenth byte ends the loop
}

core::Error fields(std::string_view body,
                   const std::function<void(uint64_t, std::string_view)>& fn) {
  size_t pos = 0;
  while (pos < body.size()) {
    auto k = readVarint(body, pos);
    if (!k) return k.error();
    // Only the low three bits are the wire type; fixed-width types 1 and 5 are refused, not
    // skipped.
    switch (*k & 7) {
      case kWireVarint:
        if (auto v = readVarint(body, pos); !v) return v.error();
        break;
      case kWireBytes: {
        auto n = readVarint(body, pos);
        if (!n) return n.error();
        // Compared against the bytes left rather than pos + n, so a huge length cannot overflow;
        // pos never passes the size here.
        if (*n > body.size() - pos) return errProto;
        // The callback runs before pos moves on; its view stays valid only while the body does.
        fn(*k >> 3, body.substr(pos, *n));
        pos += *n;
        break;
      }
      default:
        return errProto;
    }
  }
  return {};
}

}  // namespace morrow::tether
