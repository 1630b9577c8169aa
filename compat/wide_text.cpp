#include "wide_text.h"

#include <cstdint>
#include <cstring>

namespace compat {

namespace {

constexpr char32_t ESCAPE_BASE = 0xDC00;
constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_ascii8(const unsigned char *at) noexcept
{
    uint64_t chunk = 0;
    std::memcpy(&chunk, at, sizeof chunk);
    return (chunk & 0x8080808080808080u) == 0;
}

bool is_continuation(unsigned char byte) noexcept
{
    return (byte & 0xC0u) == 0x80u;
}

// Decodes one multi-byte sequence that starts with lead (>= 0x80) and has
// available bytes in all, lead included. Returns how many bytes it used, or
// 0 when they do not start a well-formed sequence. The bounds on the second
// byte are what rule out overlong forms, surrogates and values above
// U+10FFFF.
size_t decode_sequence(const unsigned char *at, size_t available, char32_t &code_point) noexcept
{
    const unsigned char lead = at[0];
    size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    char32_t value = 0;

    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        if (lead == 0xE0)
            second_low = 0xA0; // below: overlong
        else if (lead == 0xED)
            second_high = 0x9F; // above: a surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xF0)
            second_low = 0x90; // below: overlong
        else if (lead == 0xF4)
            second_high = 0x8F; // above: past U+10FFFF
    } else {
        return 0; // a continuation byte, C0, C1 or F5..FF cannot lead
    }

    if (available < length || at[1] < second_low || at[1] > second_high)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if (!is_continuation(at[i]))
            return 0;
        value = (value << 6) | (at[i] & 0x3Fu);
    }
    code_point = value;
    return length;
}

} // namespace

wchar_t *widen(const char *bytes, size_t byte_count, wchar_t *out) noexcept
{
    const auto *at = reinterpret_cast<const unsigned char *>(bytes);
    const unsigned char *const end = at + byte_count;
    while (at < end) {
        // Arguments and environments are mostly ASCII: take it eight bytes
        // at a time while it lasts.
        if (end - at >= 8 && is_ascii8(at)) {
            for (int i = 0; i < 8; ++i)
                out[i] = static_cast<wchar_t>(at[i]);
            at += 8;
            out += 8;
            continue;
        }
        if (*at < 0x80) {
            *out++ = static_cast<wchar_t>(*at++);
            continue;
        }
        char32_t code_point = 0;
        const size_t used = decode_sequence(at, static_cast<size_t>(end - at), code_point);
        if (used == 0) {
            // Keep the byte itself, escaped, and resynchronise on the next
            // one: a truncated sequence then loses none of its bytes.
            *out++ = static_cast<wchar_t>(ESCAPE_BASE + *at++);
        } else {
            *out++ = static_cast<wchar_t>(code_point);
            at += used;
        }
    }
    return out;
}

char *narrow(const wchar_t *text, size_t char_count, char *out) noexcept
{
    for (size_t i = 0; i < char_count; ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        if (c < 0x80) {
            *out++ = static_cast<char>(c);
        } else if (c >= ESCAPE_BASE + 0x80 && c <= ESCAPE_BASE + 0xFF) {
            *out++ = static_cast<char>(c - ESCAPE_BASE);
        } else if (c < 0x800) {
            *out++ = static_cast<char>(0xC0 | (c >> 6));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            if (c > 0x10FFFF)
                c = REPLACEMENT;
            if (c < 0x10000) {
                *out++ = static_cast<char>(0xE0 | (c >> 12));
            } else {
                *out++ = static_cast<char>(0xF0 | (c >> 18));
                *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            }
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace compat
