// The clipboard's transfers through pipes on Wayland: the answers the helper writes for its own
// source, and the answers it reads from another owner.
#include "clipboard/GrowingBuffer.hpp"
#include "loop/Timers.hpp"
#include "pluvo/core/Paster.hpp"
#include "wayland/OfferReader.hpp"
#include "wayland/SourceServer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace pluvo::helper;
using pluvo::core::Bytes;
using pluvo::core::PasteboardItem;
using pluvo::core::PromisedText;
using pluvo::core::Requester;

namespace {

struct Pipe {
    UniqueFd reading;
    UniqueFd writing;
};

Pipe makePipe(int flags = 0) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | flags), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Everything until the writer closes (the pipe blocks).
std::string readAll(int fd) {
    std::string all;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        all.append(buffer, static_cast<std::size_t>(got));
    }
    return all;
}

// Whether every writing end of the pipe is closed (what is left may still be read).
bool writerGone(int reading) {
    pollfd p{reading, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

// A server whose readers cannot be told (every reader counts as the application in front),
// on a main context of the test's own.
class Served : public ::testing::Test {
protected:
    static wayland::RequestReaders readers() {
        return wayland::RequestReaders("/nonexistent", nullptr, std::nullopt);
    }
    void iterate() {
        while (g_main_context_iteration(context(), FALSE)) {
        }
    }
    GMainContext* context() const { return context_.get(); }

    struct Unref {
        void operator()(GMainContext* context) const { g_main_context_unref(context); }
    };
    // The server goes first, and its sources with it.
    std::unique_ptr<GMainContext, Unref> context_{g_main_context_new()};
    wayland::SourceServer server_{readers(), context()};
};

} // namespace

// -- answering the helper's own source ----------------------------------------------------------

TEST_F(Served, EachRequestGetsItsTypeInItsFormAndAMissingTypeAnEmptyAnswer) {
    PromisedText promise("Grüße");
    std::vector<Requester> asked;
    promise.onAnyRead = [&](Requester who) { asked.push_back(who); };
    auto user = std::make_shared<PasteboardItem>();
    user->setData(Bytes("png"), "image/png");
    struct Case {
        pluvo::core::PasteboardItems items;
        std::string mime;
        std::string answer;
        std::size_t providerCalls;
    };
    const Case cases[] = {
        {{promise.item}, "text/plain;charset=utf-8", "Grüße", 1},
        {{promise.item}, "UTF8_STRING", "Grüße", 1},
        {{promise.item},
         "STRING",
         "Gr\xfc\xdf"
         "e",
         1},
        {{promise.item}, "x-kde-passwordManagerHint", "secret", 0},
        {{promise.item}, "image/png", "", 0},
        {{user}, "image/png", "png", 0},
        {{user}, "text/plain", "", 0},
        {{}, "text/plain", "", 0},
    };
    for (const Case& c : cases) {
        asked.clear();
        Pipe pipe = makePipe();
        server_.answer(std::move(pipe.writing), c.mime, c.items);
        EXPECT_EQ(readAll(pipe.reading.get()), c.answer) << c.mime;
        EXPECT_EQ(asked.size(), c.providerCalls) << c.mime;
        for (Requester who : asked) {
            EXPECT_EQ(who, Requester::frontApp) << c.mime << ": a reader not told is in front";
        }
    }
}

TEST_F(Served, ALargeAnswerIsWrittenAsTheReaderTakesItOnTheContextGiven) {
    auto item = std::make_shared<PasteboardItem>();
    std::string large(4 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>('a' + i % 26);
    }
    item->setData(Bytes(large), "text/html");
    Pipe pipe = makePipe(O_NONBLOCK);
    server_.answer(std::move(pipe.writing), "text/html", {item});

    // Only the test's context runs: the rest is written from there.
    std::string got;
    char buffer[65536];
    const double deadline = now() + 10;
    while (now() < deadline) {
        iterate();
        ssize_t n = read(pipe.reading.get(), buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        } else {
            pollfd p{pipe.reading.get(), POLLIN, 0};
            poll(&p, 1, 10);
        }
    }
    EXPECT_EQ(got.size(), large.size());
    EXPECT_TRUE(got == large);
}

TEST_F(Served, TheAnswersUnderWayAreFinishedUntilTheDeadlineAndEndWithTheServer) {
    auto item = std::make_shared<PasteboardItem>();
    const std::string large(1 << 20, 'x');
    item->setData(Bytes(large), "text/html");

    // A reader that takes everything: finished before the deadline.
    Pipe taken = makePipe();
    server_.answer(std::move(taken.writing), "text/html", {item});
    std::string got;
    std::thread reader([&] { got = readAll(taken.reading.get()); });
    server_.finish(now() + 10);
    reader.join();
    EXPECT_EQ(got.size(), large.size());

    // A reader that takes nothing: the answer stays under way till the deadline, and ends with
    // the server.
    Pipe stalled = makePipe();
    {
        wayland::SourceServer server(readers(), context());
        server.answer(std::move(stalled.writing), "text/html", {item});
        const double start = now();
        server.finish(start + 0.3);
        EXPECT_GE(now() - start, 0.25);
        EXPECT_LT(now() - start, 2.0);
        EXPECT_FALSE(writerGone(stalled.reading.get()));
    }
    EXPECT_TRUE(writerGone(stalled.reading.get()));
}

TEST_F(Served, ANewSelectionWaitsForTheApplicationInFrontToTakeInItsPaste) {
    auto user = std::make_shared<PasteboardItem>();
    user->setData(Bytes("png"), "image/png");
    struct Case {
        const char* name;
        bool promised;    // the paste's text, read by the application in front
        double readAfter; // seconds; negative: never
        double least, most;
    };
    const Case cases[] = {
        {"taken in at once", true, 0.0, 0.0, 0.5},
        {"taken in later", true, 0.3, 0.25, 0.9},
        {"never taken in", true, -1, 0.9, 2.0},
        {"other data", false, -1, 0.0, 0.3},
    };
    for (const Case& c : cases) {
        PromisedText promise("the paste");
        Pipe pipe = makePipe();
        server_.answer(std::move(pipe.writing), c.promised ? "text/plain" : "image/png",
                       {c.promised ? promise.item : user});
        std::thread reader;
        if (c.readAfter >= 0) {
            reader = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::duration<double>(c.readAfter));
                readAll(pipe.reading.get());
            });
        }
        const double start = now();
        server_.awaitPaste();
        const double took = now() - start;
        EXPECT_GE(took, c.least) << c.name;
        EXPECT_LT(took, c.most) << c.name;
        if (reader.joinable()) {
            reader.join();
        }
    }
}

// The wait for the paste to be taken in goes on reading the compositor's connection: whenever
// it has something, the events are handled; once handling says the connection is gone, it is
// no longer looked at (a socket at its end is always readable).
TEST_F(Served, WhileANewSelectionWaitsTheConnectionIsReadOn) {
    for (const bool connectionEnds : {false, true}) {
        PromisedText promise("the paste");
        Pipe paste = makePipe();
        server_.answer(std::move(paste.writing), "text/plain", {promise.item});
        Pipe connection = makePipe(O_NONBLOCK);
        std::thread compositor([&] {
            for (int i = 0; i < 5; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                EXPECT_EQ(write(connection.writing.get(), "e", 1), 1);
            }
        });
        int handled = 0;
        const double start = now();
        server_.awaitPaste(connection.reading.get(), [&] {
            ++handled;
            char buffer[16];
            while (read(connection.reading.get(), buffer, sizeof buffer) > 0) {
            }
            return !connectionEnds;
        });
        compositor.join();
        // The application in front never takes its paste in: the wait lasts its limit.
        EXPECT_GE(now() - start, wayland::pasteDrainLimit - 0.1);
        if (connectionEnds) {
            EXPECT_EQ(handled, 1);
        } else {
            EXPECT_GE(handled, 2); // five writes, 50 ms apart
            EXPECT_LE(handled, 5);
        }
    }
}

// A /proc of the test's own: process 100 is the application in front, 200 another client, 400
// the compositor; each holds the pipes it is given.
class FakeReaders : public ::testing::Test {
protected:
    static constexpr pid_t front = 100, other = 200;

    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("pluvo-readers-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        for (const char* dir : {"self/fd", "100/fd", "200/fd", "400/fd"}) {
            std::filesystem::create_directories(root_ / dir);
        }
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // A pipe whose reading end `reader` holds.
    Pipe pipeOf(pid_t reader) {
        Pipe pipe = makePipe();
        struct stat info {};
        fstat(pipe.reading.get(), &info);
        std::filesystem::create_symlink("pipe:[" + std::to_string(info.st_ino) + "]",
                                        root_ / std::to_string(reader) / "fd" /
                                            std::to_string(++links_));
        return pipe;
    }
    // What the reader of `fd` takes, while the default main context (the server's) runs.
    static std::string taken(int fd) {
        std::string got;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            got = readAll(fd);
            done = true;
        });
        const double deadline = now() + 10;
        while (!done && now() < deadline) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        reader.join();
        return got;
    }
    wayland::RequestReaders readers() const {
        return wayland::RequestReaders(
            root_.string(), []() -> std::optional<pid_t> { return front; }, 400);
    }

    std::filesystem::path root_;
    int links_ = 0;
};

// Answers under way are bounded for each contents: past transfersAtOnce for the same contents, a
// request gets an empty answer at once, the data never made; other contents, the application
// in front and requests after an answer has ended are answered.
TEST_F(FakeReaders, PastTheAnswersUnderWayARequestIsAnsweredEmptyAtOnceButTheFrontApplications) {
    wayland::SourceServer server(readers(), nullptr);
    ASSERT_TRUE(server.readers().canTell());
    // Larger than a pipe holds: an answer no one reads stays under way.
    PromisedText promise(std::string(1 << 20, 'p'));
    int made = 0;
    promise.onAnyRead = [&](Requester) { ++made; };
    std::vector<Pipe> stalled;
    for (std::size_t i = 0; i < wayland::transfersAtOnce; ++i) {
        stalled.push_back(pipeOf(other));
        server.answer(std::move(stalled.back().writing), "text/plain", {promise.item}, 1);
        EXPECT_FALSE(writerGone(stalled.back().reading.get())) << i;
    }
    EXPECT_EQ(made, static_cast<int>(wayland::transfersAtOnce));

    struct Case {
        const char* name;
        pid_t reader;
        std::uint64_t contents;
        bool answered;
    };
    const Case cases[] = {
        {"another client, past the bound", other, 1, false},
        {"another client, other contents", other, 2, true},
        {"the application in front, past the bound", front, 1, true},
    };
    for (const Case& c : cases) {
        made = 0;
        Pipe pipe = pipeOf(c.reader);
        server.answer(std::move(pipe.writing), "text/plain", {promise.item}, c.contents);
        EXPECT_EQ(writerGone(pipe.reading.get()), !c.answered) << c.name;
        EXPECT_EQ(made, c.answered ? 1 : 0) << c.name;
        if (c.answered) {
            EXPECT_EQ(taken(pipe.reading.get()), promise.text) << c.name;
        } else {
            char byte;
            EXPECT_EQ(read(pipe.reading.get(), &byte, 1), 0) << c.name << ": an empty answer";
        }
    }

    // One of the stalled readers takes its answer: the next request is answered again.
    EXPECT_EQ(taken(stalled.front().reading.get()), promise.text);
    Pipe pipe = pipeOf(other);
    server.answer(std::move(pipe.writing), "text/plain", {promise.item}, 1);
    EXPECT_FALSE(writerGone(pipe.reading.get()));
}

// Slow: the idle limit is ten seconds.
TEST_F(Served, AReaderThatTakesNothingForTenSecondsIsDropped) {
    auto item = std::make_shared<PasteboardItem>();
    item->setData(Bytes(std::string(1 << 20, 'x')), "text/html");
    Pipe pipe = makePipe();
    server_.answer(std::move(pipe.writing), "text/html", {item});
    const double start = now();
    while (!writerGone(pipe.reading.get()) && now() - start < 13) {
        g_main_context_iteration(context(), TRUE);
    }
    EXPECT_TRUE(writerGone(pipe.reading.get()));
    EXPECT_GE(now() - start, wayland::transferIdleLimit - 0.1);
    EXPECT_LT(now() - start, wayland::transferIdleLimit + 2.5);
}

// -- reading another owner ----------------------------------------------------------------------

TEST(OfferAnswers, WhatTheOwnerWritesIsReadToItsEndAndASilentOwnerIsGivenUp) {
    struct Case {
        const char* name;
        std::optional<std::string> written; // then closed; none: nothing, left open
        double deadline;                    // seconds from now
        std::optional<std::string> answer;
        bool gaveUp;
        double least, most;
    };
    const Case cases[] = {
        {"an answer", "hello", 5, "hello", false, 0, 0.3},
        {"an empty answer", "", 5, "", false, 0, 0.3},
        {"an answer there past the deadline", "late", -1, "late", false, 0, 0.3},
        {"a silent owner", std::nullopt, 5, std::nullopt, true, 0.9, 2.0},
        {"a silent owner near the deadline", std::nullopt, 0.3, std::nullopt, true, 0.25, 0.9},
        {"a silent owner past the deadline", std::nullopt, -1, std::nullopt, true, 0, 0.3},
    };
    for (const Case& c : cases) {
        Pipe pipe = makePipe(O_NONBLOCK);
        if (c.written) {
            ASSERT_EQ(write(pipe.writing.get(), c.written->data(), c.written->size()),
                      static_cast<ssize_t>(c.written->size()));
            pipe.writing.reset();
        }
        wayland::OfferReading reading{now() + c.deadline};
        const double start = now();
        std::optional<Bytes> answer = wayland::readAnswer(pipe.reading.get(), reading);
        const double took = now() - start;
        ASSERT_EQ(answer.has_value(), c.answer.has_value()) << c.name;
        if (answer) {
            EXPECT_EQ(answer->view(), *c.answer) << c.name;
        }
        EXPECT_EQ(reading.gaveUp, c.gaveUp) << c.name;
        EXPECT_GE(took, c.least) << c.name;
        EXPECT_LT(took, c.most) << c.name;
    }
}

// One reading holds at most readingMemoryLimit bytes, all its answers together: an answer that
// does not fit in what is left is left out, and the reading goes on.
TEST(OfferAnswers, AnAnswerThatDoesNotFitInTheReadingIsLeftOutAndTheReadingGoesOn) {
    struct Case {
        const char* name;
        std::size_t held; // before the answer
        std::string written;
        std::optional<std::string> answer;
    };
    const std::size_t limit = wayland::readingMemoryLimit;
    const Case cases[] = {
        {"room for it", limit - 5, "hello", "hello"},
        {"one byte too many", limit - 4, "hello", std::nullopt},
        {"a full reading, an empty answer", limit, "", ""},
        {"a full reading", limit, "x", std::nullopt},
    };
    for (const Case& c : cases) {
        Pipe pipe = makePipe(O_NONBLOCK);
        ASSERT_EQ(write(pipe.writing.get(), c.written.data(), c.written.size()),
                  static_cast<ssize_t>(c.written.size()));
        pipe.writing.reset();
        wayland::OfferReading reading{now() + 5, false, c.held};
        std::optional<Bytes> answer = wayland::readAnswer(pipe.reading.get(), reading);
        ASSERT_EQ(answer.has_value(), c.answer.has_value()) << c.name;
        if (answer) {
            EXPECT_EQ(answer->view(), *c.answer) << c.name;
            EXPECT_EQ(reading.held, c.held + c.answer->size()) << c.name;
        } else {
            EXPECT_EQ(reading.held, c.held) << c.name;
        }
        EXPECT_FALSE(reading.gaveUp) << c.name;
    }
}

// An owner that writes without end, faster than the answer is read, is cut off by the reading's
// memory, or by its deadline while the data still flows.
TEST(OfferAnswers, AnOwnerThatWritesWithoutEndIsCutOffByTheReadingsMemoryOrDeadline) {
    struct Case {
        const char* name;
        double deadline; // seconds from now
        bool gaveUp;
    };
    const Case cases[] = {
        {"within the deadline: the memory", 30, false},
        {"past the deadline: the time", -1, true},
    };
    for (const Case& c : cases) {
        Pipe pipe = makePipe(O_NONBLOCK);
        fcntl(pipe.writing.get(), F_SETFL, 0); // the writer blocks
        std::size_t written = 0;
        std::thread owner([&, fd = pipe.writing.get()] {
            // A write after the reader has gone fails (EPIPE) instead of ending the test.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            const std::string chunk(1 << 16, 'w');
            ssize_t n;
            while ((n = write(fd, chunk.data(), chunk.size())) > 0) {
                written += static_cast<std::size_t>(n);
            }
        });
        wayland::OfferReading reading{now() + c.deadline};
        std::optional<Bytes> answer = wayland::readAnswer(pipe.reading.get(), reading);
        pipe.reading.reset(); // the writer's next write fails: it ends
        owner.join();
        EXPECT_FALSE(answer) << c.name;
        EXPECT_EQ(reading.gaveUp, c.gaveUp) << c.name;
        EXPECT_EQ(reading.held, 0u) << c.name;
        if (c.gaveUp) {
            EXPECT_LT(written, std::size_t{16} << 20) << c.name << ": stopped soon after";
        } else {
            EXPECT_GT(written, wayland::readingMemoryLimit) << c.name;
        }
    }
}

// What a buffer hands over costs what it holds: small data a copy of its size, large data its
// pages up to its last byte; huge pages only for large buffers.
TEST(GrowingBuffer, HandsOverItsBytesAndNoMoreMemoryThanThey) {
    using clipboard::GrowingBuffer;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, GrowingBuffer::copiedSize,
                             GrowingBuffer::copiedSize + 1, GrowingBuffer::hugeSize + 12345}) {
        GrowingBuffer buffer;
        ASSERT_TRUE(buffer.reserve(std::max<std::size_t>(size, 1)));
        if (size < GrowingBuffer::hugeSize) {
            EXPECT_EQ(buffer.capacity() % page, 0u) << size;
            EXPECT_LT(buffer.capacity(), size + page + 1) << size << ": whole pages, no more";
        } else {
            EXPECT_EQ(buffer.capacity() % GrowingBuffer::hugeSize, 0u) << size;
        }
        std::string bytes(size, 'b');
        for (std::size_t i = 0; i < size; i += 4093) {
            bytes[i] = static_cast<char>('a' + i % 26);
        }
        ASSERT_TRUE(buffer.append(bytes.data(), bytes.size()));
        Bytes taken = buffer.take();
        EXPECT_EQ(taken.view(), bytes) << size;
        EXPECT_EQ(buffer.size(), 0u);
        EXPECT_EQ(buffer.capacity(), 0u);
        if (size > GrowingBuffer::copiedSize) {
            // Kept in place, the pages beyond its end given back.
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(taken.data()) % page, 0u) << size;
        }
    }
}
