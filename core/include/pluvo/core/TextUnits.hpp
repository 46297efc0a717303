// Lengths and cuts of UTF-8 text counted in UTF-16 code units or in code points, the two index
// spaces in which accessibility interfaces report text positions.
//
// A UTF-16 surrogate without its partner (what a cut through the middle of a pair leaves) is
// carried as its own three-byte sequence ED A0..BF xx, which the event writer turns into U+FFFD;
// such a sequence in the input counts as one code unit. Bytes that are not UTF-8 count as one
// unit each and are copied unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pluvo::core {

enum class TextUnit {
    utf16,     // UTF-16 code units: a character beyond U+FFFF counts two
    codePoint, // Unicode code points: every character counts one
};

// The length of `text` in `unit`.
std::int64_t unitLength(std::string_view text, TextUnit unit);

// The units [start, start + length) of `text`, clipped to the text. A negative start or length
// counts as 0.
std::string unitSlice(std::string_view text, std::int64_t start, std::int64_t length,
                      TextUnit unit);

// At most `count` UTF-16 code units from the start, or from the end, of `text`.
std::string utf16Head(std::string_view text, std::int64_t count);
std::string utf16Tail(std::string_view text, std::int64_t count);

} // namespace pluvo::core
