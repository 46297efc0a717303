#include "pluvo/core/TextUnits.hpp"

#include <algorithm>

namespace pluvo::core {

namespace {

// One character of the input: its bytes, its code point (0xFFFD for bytes that are not UTF-8)
// and its width in the chosen unit.
struct Character {
    std::size_t size;
    char32_t value;
};

Character decodeAt(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    auto continuation = [&](std::size_t k) {
        return i + k < text.size() && (byte(k) & 0xC0) == 0x80;
    };
    unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {1, lead};
    }
    if (lead >= 0xC2 && lead <= 0xDF && continuation(1)) {
        return {2, static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(1) & 0x3F))};
    }
    if (lead >= 0xE0 && lead <= 0xEF && continuation(1) && continuation(2)) {
        char32_t value = ((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        if (value >= 0x800) { // surrogates (ED A0..BF xx) included: one unit each
            return {3, value};
        }
    }
    if (lead >= 0xF0 && lead <= 0xF4 && continuation(1) && continuation(2) && continuation(3)) {
        char32_t value = ((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) |
                         ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
        if (value >= 0x10000 && value <= 0x10FFFF) {
            return {4, value};
        }
    }
    return {1, 0xFFFD};
}

int width(const Character& c, TextUnit unit) {
    return unit == TextUnit::utf16 && c.value > 0xFFFF ? 2 : 1;
}

void appendSurrogate(std::string& out, char32_t unit) {
    out += static_cast<char>(0xE0 | (unit >> 12));
    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
}

// The units [start, end) of `text`; 0 <= start <= end.
std::string cut(std::string_view text, std::int64_t start, std::int64_t end, TextUnit unit) {
    std::string out;
    std::int64_t position = 0;
    for (std::size_t i = 0; i < text.size() && position < end;) {
        Character c = decodeAt(text, i);
        int w = width(c, unit);
        if (position >= start && position + w <= end) {
            out.append(text.substr(i, c.size));
        } else if (w == 2 && position >= start) {
            appendSurrogate(out, 0xD800 + ((c.value - 0x10000) >> 10));
        } else if (w == 2 && position + 1 >= start && position + 1 < end) {
            appendSurrogate(out, 0xDC00 + ((c.value - 0x10000) & 0x3FF));
        }
        position += w;
        i += c.size;
    }
    return out;
}

} // namespace

std::int64_t unitLength(std::string_view text, TextUnit unit) {
    std::int64_t length = 0;
    for (std::size_t i = 0; i < text.size();) {
        Character c = decodeAt(text, i);
        length += width(c, unit);
        i += c.size;
    }
    return length;
}

std::string unitSlice(std::string_view text, std::int64_t start, std::int64_t length,
                      TextUnit unit) {
    start = std::max<std::int64_t>(start, 0);
    length = std::max<std::int64_t>(length, 0);
    // Every unit takes at least one byte, so a window beyond the byte count is beyond the text.
    auto bytes = static_cast<std::int64_t>(text.size());
    if (start >= bytes || length == 0) {
        return {};
    }
    return cut(text, start, start + std::min(length, bytes - start), unit);
}

std::string utf16Head(std::string_view text, std::int64_t count) {
    return unitSlice(text, 0, count, TextUnit::utf16);
}

std::string utf16Tail(std::string_view text, std::int64_t count) {
    std::int64_t length = unitLength(text, TextUnit::utf16);
    if (length <= count) {
        return std::string(text);
    }
    return unitSlice(text, length - std::max<std::int64_t>(count, 0), count, TextUnit::utf16);
}

} // namespace pluvo::core
