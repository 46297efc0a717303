// The clipboard's transfers through pipes on Wayland: the answers the helper writes for its own
// source, and the answers it reads from another owner.
#include "loop/Timers.hpp"
#include "pluvo/core/Paster.hpp"
#include "wayland/OfferReader.hpp"
#include "wayland/SourceServer.hpp"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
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
