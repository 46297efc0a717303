#include "loop/Reader.hpp"

#include <gtest/gtest.h>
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
