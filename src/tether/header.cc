/*
 * Encodes and decodes the fixed tether header field by field, big-endian, and the length-prefixed
 * string lists carried in payloads. putBig and getBig do the byte work for every integer width,
 * and Append and ParseHeader use them in the same field order, so a header parsed from Append's
 * output equals the original.
 */
#include "tether/header.h"

#include <type_traits>

namespace morrow::tether {

namespace {

constexpr uint8_t kMagic0 = 0xA5;
constexpr uint8_t kMagic1 = 0x5A;

template <class T>
void putBig(std::string& dst, T v) {
  // Shifting the unsigned form keeps negative values well defined.
  const auto u = static_cast<std::make_unsigned_t<T>>(v);
  // Bytes go most significant first: a uint16_t 0x1234 gives 0x12 then 0x34.
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
    dst.push_back(static_cast<char>(static_cast<uint8_t>(u >> shift)));
  }
}

template <class T>
T getBig(std::string_view in, size_t at) {
  std::make_unsigned_t<T> u = 0;
  for (size_t i = 0; i < sizeof(T); i++) {
    // No bounds check here: ParseHeader tested the length first and Strings checks what is left.
    u = static_cast<std::make_unsigned_t<T>>(u << 8 | static_cast<uint8_t>(in[at + i]));
  }
  return static_cast<T>(u);  // two's complement for the signed fields
}

}  // namespace

std::string Header::Append(std::string dst, std::string_view payload) const {
  dst.reserve(dst.size() + kHeaderSize + payload.size());
  dst.push_back(static_cast<char>(kMagic0));
  dst.push_back(static_cast<char>(kMagic1));
  putBig(dst, Version);
  putBig(dst, MsgID);
  putBig(dst, SessionID);
  putBig(dst, WindowSize);
  putBig(dst, Fragment);
  putBig(dst, DataLength);
  putBig(dst, Sequence);
  putBig(dst, NextExpected);
  putBig(dst, TimestampMsec);
  dst.append(payload);
  return dst;
}

core::Result<Datagram> ParseHeader(std::string_view datagram) {
  // Length is checked before the magic, so a short datagram is ErrShort whatever its first bytes.
  if (datagram.size() < kHeaderSize) return core::Fail(ErrShort);
  if (static_cast<uint8_t>(datagram[0]) != kMagic0 ||
      static_cast<uint8_t>(datagram[1]) != kMagic1) {
    return core::Fail(ErrMagic);
  }
  Datagram d;
  Header& h = d.header;
  h.Version = getBig<uint8_t>(datagram, 2);
  h.MsgID = getBig<uint8_t>(datagram, 3);
  h.SessionID = getBig<uint32_t>(datagram, 4);
  h.WindowSize = getBig<uint32_t>(datagram, 8);
  h.Fragment = getBig<uint16_t>(datagram, 12);
  h.DataLength = getBig<uint16_t>(datagram, 14);
  h.Sequence = getBig<int64_t>(datagram, 16);
  h.NextExpected = getBig<int64_t>(datagram, 24);
  h.TimestampMsec = getBig<int64_t>(datagram, 32);
  // The payload is a view into the caller's bytes and lives only as long as they do.
  d.payload = datagram.substr(kHeaderSize);
  return d;
}

std::string AppendString(std::string dst, std::string_view s) {
  putBig(dst, static_cast<uint32_t>(s.size()));
  dst.append(s);
  return dst;
}

std::vector<std::string> Strings(std::string_view payload) {
  std::vector<std::string> out;
  size_t pos = 0;
  // pos never passes the payload's size, so the subtraction cannot wrap.
  while (payload.size() - pos >= 4) {
    const uint32_t n = getBig<uint32_t>(payload, pos);
    pos += 4;
    // A length beyond the end stops reading, e.g. 10 with 6 bytes left.
    if (n > payload.size() - pos) break;
    out.emplace_back(payload.substr(pos, n));
    pos += n;
  }
  return out;
}

}  // namespace morrow::tether
