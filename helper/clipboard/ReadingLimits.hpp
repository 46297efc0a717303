// What one reading of another client's clipboard may cost, the same on every backend: the time
// the owner has for each answer, the time all the answers of one reading share, and the data
// one reading may hold.
#pragma once

#include <cstddef>

namespace pluvo::helper::clipboard {

// Seconds another owner has for each answer (and for each part of one); an owner that leaves a
// request unanswered is not asked again during that reading.
inline constexpr double answerLimit = 1.0;
// Seconds all the answers of one reading of the clipboard may take together, also while data
// still flows.
inline constexpr double readingLimit = 5.0;
// Bytes of data one reading may hold, all types together. A type whose data does not fit in
// what is left is left out of the reading; the others are still read.
inline constexpr std::size_t readingMemoryLimit = std::size_t{128} << 20;

} // namespace pluvo::helper::clipboard
