// What the clipboards of every backend share about plain text and its markers.
#pragma once

#include <string>
#include <string_view>

namespace pluvo::helper::clipboard {

// The Linux clipboard managers' mark for contents they must not record.
inline constexpr const char* passwordManagerHint = "x-kde-passwordManagerHint";

// Plain text in ISO 8859-1, as the STRING type wants it; characters it lacks, and bytes that are
// not UTF-8, become "?".
std::string latin1(std::string_view utf8);

} // namespace pluvo::helper::clipboard
