#include "loop/Reader.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using pluvo::helper::readLines;
using pluvo::helper::trimSpaces;

TEST(TrimSpaces, RemovesTabsAndUnicodeSpaceSeparatorsAtBothEnds) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" \t ", ""},
        {"\t {\"a\":1}  ", "{\"a\":1}"},
        {"\xC2\xA0x\xE3\x80\x80", "x"}, // U+00A0, U+3000
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xAF\xE2\x81\x9F", "x"},
        {"a b", "a b"},                     // inner spaces stay
        {"\rx\r", "\rx\r"},                 // line breaks are not spaces
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"}, // U+200B is not a separator
        {"\n x", "\n x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimSpaces(c.in), c.out) << c.in;
    }
}

namespace {
struct Collected {
    std::vector<std::string> lines;
    int unreadable = 0;
    int ends = 0;
};

Collected readAll(const std::string& input) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    Collected got;
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(fds[1], input.data() + off, input.size() - off);
            if (n <= 0) {
                break;
            }
            off += static_cast<std::size_t>(n);
        }
        close(fds[1]);
    });
    readLines(fds[0], {[&](std::string l) { got.lines.push_back(std::move(l)); },
                       [&] { ++got.unreadable; }, [&] { ++got.ends; }});
    writer.join();
    close(fds[0]);
    return got;
}
} // namespace

TEST(ReadLines, SplitsTrimsAndSkipsBlankLines) {
    auto got = readAll("a\r\n\n  \t\n b \nlast");
    EXPECT_EQ(got.lines, (std::vector<std::string>{"a", "b", "last"}));
    EXPECT_EQ(got.unreadable, 0);
    EXPECT_EQ(got.ends, 1);
}

TEST(ReadLines, KeepsNulBytesAndInvalidUtf8InsideALine) {
    std::string line("x\0\xFF\xC3y", 5);
    auto got = readAll(line + "\n");
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0], line);
}

TEST(ReadLines, SkipsALineLongerThanTheLimitAndReadsOn) {
    std::string huge(pluvo::helper::maxLineBytes + 10, 'x');
    auto got = readAll("first\n" + huge + "\nnext\n" + huge);
    EXPECT_EQ(got.lines, (std::vector<std::string>{"first", "next"}));
    EXPECT_EQ(got.unreadable, 2);
    EXPECT_EQ(got.ends, 1);
}

// A reader that hands lines on faster than they are carried out waits at the bound: never more
// lines or bytes outstanding than allowed (a line larger than the byte bound alone), every line
// carried out once, in order.
TEST(ReadAhead, HoldsTheReaderAtTheBoundAndLosesNothing) {
    using pluvo::helper::ReadAhead;
    constexpr std::size_t maxLines = 8, maxBytes = 64;
    ReadAhead ahead(maxLines, maxBytes);
    std::vector<std::string> input;
    for (int i = 0; i < 2000; ++i) {
        input.push_back(i % 97 == 0 ? std::string(200, 'L') + std::to_string(i)
                                    : std::to_string(i));
    }
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> queue;
    std::size_t outstanding = 0, outstandingBytes = 0, mostLines = 0;
    bool overBytes = false;
    std::thread reader([&] {
        for (const std::string& line : input) {
            ahead.enter(line.size());
            std::lock_guard lock(mutex);
            ++outstanding;
            outstandingBytes += line.size();
            mostLines = std::max(mostLines, outstanding);
            overBytes |= outstanding > 1 && outstandingBytes > maxBytes;
            queue.push_back(line);
            ready.notify_one();
        }
    });
    std::vector<std::string> carried;
    while (carried.size() < input.size()) {
        std::string line;
        {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return !queue.empty(); });
            line = std::move(queue.front());
            queue.pop_front();
            --outstanding;
            outstandingBytes -= line.size();
        }
        if (carried.size() % 100 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // a slow main thread
        }
        ahead.leave(line.size());
        carried.push_back(std::move(line));
    }
    reader.join();
    EXPECT_EQ(carried, input);
    EXPECT_LE(mostLines, maxLines);
    EXPECT_FALSE(overBytes);
}
