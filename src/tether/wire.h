// The protocol-buffers binary wire format, as far as tether bodies use it.
//
// A field is a varint key (field number × 8 + wire type) followed, for wire
// type 0, by a varint value and, for wire type 2, by a varint byte count and
// that many bytes. Only these two wire types occur in tether bodies; the
// decoder refuses the others rather than guess at their framing.
//
// Byte lists are std::string. The append helpers take the destination by
// value and return it extended, so calls chain:
//   out = appendField(std::move(out), 2, text);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace morrow::tether {

// A body that does not decode: a varint that runs past the end or breaks
// the 10-byte limit, a length beyond the end, or wire type 1, 3, 4 or 5..7.
inline const core::Error errProto =
    core::Error::Sentinel("tether: malformed TetherMessage");

// Appends v base-128, least significant group first.
std::string appendVarint(std::string dst, uint64_t v);

// Appends the key of `field` with wire type 0, then `v` as a varint.
std::string appendVarintField(std::string dst, uint64_t field, uint64_t v);

// Appends the key of `field` with wire type 2, the varint length of `bytes`
// and the bytes.
std::string appendField(std::string dst, uint64_t field, std::string_view bytes);

// Appends one wire-type-2 field per entry, in ascending key order; each
// entry is a nested body holding field 1 (the key) and field 2 (the value),
// both written even when empty.
std::string appendMap(std::string dst, uint64_t field,
                      const std::map<std::string, std::string>& m);

// Reads one varint at `pos`, advancing it. At most 10 bytes, and the tenth
// may hold only 0 or 1; otherwise, or past the end, errProto.
core::Result<uint64_t> readVarint(std::string_view in, size_t& pos);

// Walks the fields of an encoded body in order, calling `fn` with the field
// number and the bytes of each length-delimited field (the bytes point into
// `body`). Varint fields are read and dropped. Returns errProto at the first
// fault, after the calls for the fields before it; empty input has no fields.
core::Error fields(std::string_view body,
                   const std::function<void(uint64_t field, std::string_view bytes)>& fn);

}  // namespace morrow::tether
