// The reader thread: reads standard input line by line and hands each non-empty line to the
// main queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace pluvo::helper {

// The line without the spaces and tabs at either end: U+0009 and the Unicode space separators
// (U+0020, U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000). Line breaks stay.
std::string_view trimSpaces(std::string_view line);

// The longest line that is read whole. A longer one is skipped as it streams in and counts as
// a line that could not be read.
inline constexpr std::size_t maxLineBytes = std::size_t{64} << 20;

// The lines read ahead of the main thread, bounded: the reader waits while `lines` lines or
// `bytes` bytes are handed on and not yet carried out, and the pipe holds the rest. A line
// longer than `bytes` is let through alone. Any thread.
class ReadAhead {
public:
    ReadAhead(std::size_t lines, std::size_t bytes) : maxLines_(lines), maxBytes_(bytes) {}

    // Waits until a line of `size` bytes fits, and counts it.
    void enter(std::size_t size);
    // A line counted by `enter` has been carried out.
    void leave(std::size_t size);

private:
    std::mutex mutex_;
    std::condition_variable room_;
    const std::size_t maxLines_;
    const std::size_t maxBytes_;
    std::size_t lines_ = 0;
    std::size_t bytes_ = 0;
};

// The helper's bound of the lines waiting for the main thread.
inline constexpr std::size_t readAheadLines = 256;
inline constexpr std::size_t readAheadBytes = std::size_t{16} << 20;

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
