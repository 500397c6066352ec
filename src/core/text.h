// Text helpers: quoting, hexadecimal, base64, random bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace morrow::core {

// Renders s between double quotes the way Go's %q does: \a \b \f \n \r \t \v
// \\ \" escapes, other control bytes and invalid UTF-8 as \xNN, other
// unprintable code points as \uNNNN or \UNNNNNNNN, printable ones as they are.
std::string Quote(std::string_view s);

// True when a log value must be quoted: empty, or holding a space, a double
// quote, an equals sign, a control or unprintable character, or invalid UTF-8.
bool NeedsQuoting(std::string_view s);

// s with every byte that is not part of a valid UTF-8 sequence replaced by
// U+FFFD, one replacement character per byte (overlong forms, surrogates
// and values past U+10FFFF are invalid). Text from outside (a file name, a
// query value, a command line) passes through this before it is kept in
// JSON, so what the program holds and what it writes agree.
std::string ValidUTF8(std::string_view s);

// Lowercase hexadecimal, high nibble first.
std::string Hex(std::string_view bytes);
// Accepts upper- and lowercase digits; an odd length or another character
// is an error.
Result<std::string> Unhex(std::string_view text);

// Standard base64 ("+" "/", padded with "=").
std::string Base64(std::string_view bytes);
// Strict decoding of the padded standard form; "\r" and "\n" are skipped.
Result<std::string> Unbase64(std::string_view text);
// URL-safe base64 ("-" "_") without padding.
std::string Base64URL(std::string_view bytes);
// Decodes the unpadded URL-safe form.
Result<std::string> Unbase64URL(std::string_view text);

// n bytes from the system's cryptographic random source (aborts the process
// if that source fails, which only a broken system does).
std::string RandomBytes(size_t n);

// Trims ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view TrimSpace(std::string_view s);
// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// A system's or a library's message as one of our lowercase clauses: its
// first letter lowered, unless the first word is an acronym ("CPU time limit
// exceeded" stays as it is).
std::string LowerFirst(std::string message);

// "host:port", or "[host]:port" when the host holds a colon (an IPv6
// address): "127.0.0.1:5000", "[::1]:5000".
// Escapes text for HTML text and quoted attribute values: & < > " ' become
// character references.
std::string EscapeHTML(std::string_view text);

std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace morrow::core
