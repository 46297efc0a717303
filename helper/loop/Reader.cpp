#include "Reader.hpp"

#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace pluvo::helper {

namespace {

// The length of the space character that ends (or starts) `text`, or 0.
std::size_t spaceAtStart(std::string_view t) {
    if (t.empty()) {
        return 0;
    }
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
    if (b(0) == 0x09 || b(0) == 0x20) {
        return 1;
    }
    if (t.size() >= 2 && b(0) == 0xC2 && b(1) == 0xA0) {
        return 2;
    }
    if (t.size() >= 3) {
        if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) {
            return 3; // U+1680
        }
        if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xAF)) {
            return 3; // U+2000-U+200A, U+202F
        }
        if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) {
            return 3; // U+205F
        }
        if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) {
            return 3; // U+3000
        }
    }
    return 0;
}

std::size_t spaceAtEnd(std::string_view t) {
    for (std::size_t length : {1, 2, 3}) {
        if (t.size() >= length && spaceAtStart(t.substr(t.size() - length)) == length) {
            return length;
        }
    }
    return 0;
}

} // namespace

std::string_view trimSpaces(std::string_view line) {
    while (std::size_t n = spaceAtStart(line)) {
        line.remove_prefix(n);
    }
    while (std::size_t n = spaceAtEnd(line)) {
        line.remove_suffix(n);
    }
    return line;
}

void ReadAhead::enter(std::size_t size) {
    std::unique_lock lock(mutex_);
    room_.wait(lock,
               [&] { return lines_ == 0 || (lines_ < maxLines_ && bytes_ + size <= maxBytes_); });
    ++lines_;
    bytes_ += size;
}

void ReadAhead::leave(std::size_t size) {
    {
        std::lock_guard lock(mutex_);
        --lines_;
        bytes_ -= size;
    }
    room_.notify_all();
}

void readLines(int fd, const ReaderSinks& sinks) {
    std::string pending;
    bool skipping = false; // inside a line longer than maxLineBytes
    std::string buffer(std::size_t{1} << 16, '\0');

    auto finishLine = [&](std::string& line) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::string_view trimmed = trimSpaces(line);
        if (trimmed.empty()) {
            return;
        }
        if (trimmed.size() == line.size()) {
            sinks.line(std::move(line));
        } else {
            sinks.line(std::string(trimmed));
        }
    };

    for (;;) {
        ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        while (!chunk.empty()) {
            std::size_t newline = chunk.find('\n');
            std::string_view part = chunk.substr(0, newline);
            if (!skipping) {
                if (pending.size() + part.size() > maxLineBytes) {
                    skipping = true;
                    std::string().swap(pending);
                } else {
                    pending.append(part);
                }
            }
            if (newline == std::string_view::npos) {
                break;
            }
            chunk.remove_prefix(newline + 1);
            if (skipping) {
                skipping = false;
                sinks.unreadable();
            } else {
                std::string line;
                line.swap(pending);
                // The line takes its buffer along, so a long line's memory goes with it.
                finishLine(line);
            }
        }
    }
    // The last line may lack its line feed.
    if (skipping) {
        sinks.unreadable();
    } else if (!pending.empty()) {
        finishLine(pending);
    }
    sinks.end();
}

void startReaderThread(ReaderSinks sinks) {
    std::thread([sinks = std::move(sinks)] { readLines(STDIN_FILENO, sinks); }).detach();
}

} // namespace pluvo::helper
