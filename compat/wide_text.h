// Conversion between the bytes a Linux process receives (its arguments and
// environment) and the wide text that the platform's start-up hands to a
// wide-character entry routine.
//
// Bytes are decoded as UTF-8. A byte that does not belong to a well-formed
// UTF-8 sequence (a stray continuation byte, a truncated or overlong
// sequence, an encoded surrogate, anything above U+10FFFF) becomes the lone
// surrogate U+DC00 + byte, that is U+DC80..U+DCFF. Well-formed UTF-8 never
// decodes to those, so no input makes decoding fail and narrow() gives back
// exactly the bytes that widen() was given.
#pragma once

#include <cstddef>

namespace compat {

static_assert(sizeof(wchar_t) == 4, "wide characters must hold any code point");

// Decodes the byte_count bytes at bytes into out, which must have room for
// byte_count wide characters (decoding never yields more characters than it
// reads bytes). Returns one past the last character written. Writes no
// terminator. Never fails.
wchar_t *widen(const char *bytes, size_t byte_count, wchar_t *out) noexcept;

// The inverse of widen(): encodes the char_count characters at text into
// out, which must have room for 4 * char_count bytes, and returns one past
// the last byte written. Text that widen() did not produce is encoded as
// far as it can be: other surrogates as three bytes each, values above
// U+10FFFF as U+FFFD.
char *narrow(const wchar_t *text, size_t char_count, char *out) noexcept;

} // namespace compat
