// Byte lists written as numbers, for the tables of the tether tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace morrow::tether::testsupport {

inline std::string Bytes(std::initializer_list<uint8_t> b) {
  return std::string(b.begin(), b.end());
}

// Concatenation that reads well in tables: Cat(Bytes({0x0A, 0x01}), "k").
template <class... P>
std::string Cat(const P&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

}  // namespace morrow::tether::testsupport
