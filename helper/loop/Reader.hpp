// The reader thread: reads standard input line by line and hands each non-empty line to the
// main queue.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pluvo::helper {

// The line without the spaces and tabs at either end: U+0009 and the Unicode space separators
// (U+0020, U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000). Line breaks stay.
std::string_view trimSpaces(std::string_view line);

// The longest line that is read whole. A longer one is skipped as it streams in and counts as
// a line that could not be read.
inline constexpr std::size_t maxLineBytes = std::size_t{64} << 20;

struct ReaderSinks {
    std::function<void(std::string line)> line; // a trimmed, non-empty line
    std::function<void()> unreadable;           // a line too long to read
    std::function<void()> end;                  // end of input or a read error
};

// Reads `fd` until its end, splitting lines at line feeds (a carriage return before the line
// feed is dropped). Runs on the calling thread.
void readLines(int fd, const ReaderSinks& sinks);

// Starts `readLines` on standard input in a detached thread.
void startReaderThread(ReaderSinks sinks);

} // namespace pluvo::helper
