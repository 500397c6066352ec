// The tether datagram: a fixed 40-byte header, then a payload.
//
// All multi-byte integers are big-endian, signed ones in two's complement:
//   0 magic 0xA5 0x5A | 2 Version | 3 MsgID | 4 SessionID (4) |
//   8 WindowSize (4) | 12 Fragment (2) | 14 DataLength (2) | 16 Sequence (8) |
//   24 NextExpected (8) | 32 TimestampMsec (8) | 40 payload
// Byte lists are std::string; nothing here keeps state or does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morrow::tether {

inline constexpr size_t kHeaderSize = 40;

// Datagram kinds (Header::MsgID). Other values are not part of the protocol.
inline constexpr uint8_t kMsgData = 1;     // payload: an encoded Message
inline constexpr uint8_t kMsgAck = 2;      // no payload
inline constexpr uint8_t kMsgPing = 3;     // no payload
inline constexpr uint8_t kMsgPong = 4;     // no payload
inline constexpr uint8_t kMsgConnect = 5;  // payload: a list of strings

inline const core::Error ErrShort =
    core::Error::Sentinel("tether: datagram shorter than a header");
inline const core::Error ErrMagic =
    core::Error::Sentinel("tether: not a tether datagram");

struct Header {
  uint8_t Version = 0;
  uint8_t MsgID = 0;
  uint32_t SessionID = 0;
  uint32_t WindowSize = 0;
  uint16_t Fragment = 0;
  // The payload length as the sender states it; never consulted on receipt.
  uint16_t DataLength = 0;
  int64_t Sequence = 0;
  int64_t NextExpected = 0;
  int64_t TimestampMsec = 0;

  // Appends the 40 header bytes built from the fields as they are (the
  // caller fills DataLength), then `payload`, and returns the result.
  std::string Append(std::string dst, std::string_view payload) const;

  bool operator==(const Header&) const = default;
};

// A parsed datagram. `payload` points into the bytes given to ParseHeader.
struct Datagram {
  Header header;
  std::string_view payload;
};

// Reads the header of `datagram`. Fewer than 40 bytes is ErrShort (tested
// before the magic), a first pair other than 0xA5 0x5A is ErrMagic. The
// payload is every byte after the header, whatever DataLength says.
core::Result<Datagram> ParseHeader(std::string_view datagram);

// Appends the length of `s` as an unsigned 32-bit big-endian number, then
// its bytes.
std::string AppendString(std::string dst, std::string_view s);

// Reads a payload as a list of AppendString items, in order. Reading stops
// at the first item that is not whole (fewer than 4 bytes left, or a length
// beyond the end); what was read before it is the list.
std::vector<std::string> Strings(std::string_view payload);

}  // namespace morrow::tether
