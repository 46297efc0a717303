// sway's IPC transport: the framing of a message, the answer of the type asked for within one
// deadline and a size limit, a connection of its own for each exchange, and the answer parsed
// within bounds of depth and time.
#include "wayland/SwayIpc.hpp"

#include "fakes/UnixListener.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pluvo::helper;
namespace sway = wayland::sway;

namespace {

// One IPC message as sway writes it.
std::string ipcMessage(std::uint32_t type, const std::string& payload,
                       std::optional<std::uint32_t> size = std::nullopt) {
    std::string message = "i3-ipc";
    const std::uint32_t length = size.value_or(static_cast<std::uint32_t>(payload.size()));
    message.append(reinterpret_cast<const char*>(&length), 4);
    message.append(reinterpret_cast<const char*>(&type), 4);
    return message + payload;
}

// Two connected ends that do not block, as connectTo makes them.
std::pair<UniqueFd, UniqueFd> socketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A listening socket under a directory of its own, removed with it.
class Listener : public pluvo::test::UnixListener {
public:
    Listener() : UnixListener("pluvo-sway-", 4) {}
};

} // namespace

TEST(SwayIpc, AMessageIsTheMagicItsLengthItsTypeAndItsPayload) {
    auto [mine, theirs] = socketPair();
    ASSERT_TRUE(sway::sendMessage(mine.get(), 2, R"(["window"])", sway::deadlineFromNow()));
    char bytes[64];
    const ssize_t got = read(theirs.get(), bytes, sizeof bytes);
    ASSERT_GT(got, 0);
    const std::string sent(bytes, static_cast<std::size_t>(got));
    EXPECT_EQ(sent, ipcMessage(2, R"(["window"])"));

    std::optional<sway::Header> header = sway::readHeader(sent);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->size, 10u);
    EXPECT_EQ(header->type, 2u);
    EXPECT_FALSE(sway::readHeader("i3-ipc\1\0\0")) << "too short";
    EXPECT_FALSE(sway::readHeader("i3-ibc" + sent.substr(6))) << "another magic";
}

// Every answer is taken whole within the exchange's deadline, or not at all.
TEST(SwayIpc, TheAnswerOfTheTypeAskedForComesWholeWithinTheDeadlineOrNotAtAll) {
    struct Case {
        const char* name;
        std::string written;
        std::optional<std::string> answer;
        bool waits; // till the deadline
    };
    const Case cases[] = {
        {"the answer", ipcMessage(4, R"({"nodes":[]})"), R"({"nodes":[]})", false},
        {"an empty payload", ipcMessage(4, ""), "", false},
        {"another type", ipcMessage(2, R"({"success":true})"), std::nullopt, false},
        {"not IPC", std::string(20, 'x'), std::nullopt, false},
        {"larger than the limit", ipcMessage(4, "", (32u << 20) + 1), std::nullopt, false},
        {"nothing", "", std::nullopt, true},
        {"half a header", ipcMessage(4, "{}").substr(0, 7), std::nullopt, true},
        {"half a payload", ipcMessage(4, "{}", 100), std::nullopt, true},
    };
    for (const Case& c : cases) {
        auto [mine, theirs] = socketPair();
        ASSERT_EQ(write(theirs.get(), c.written.data(), c.written.size()),
                  static_cast<ssize_t>(c.written.size()));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(sway::receiveAnswer(mine.get(), 4, sway::deadlineFromNow()), c.answer) << c.name;
        const double took = secondsSince(start);
        EXPECT_LT(took, 1.0) << c.name;
        if (c.waits) {
            EXPECT_GE(took, 0.2) << c.name << ": waits for the rest till the deadline";
        } else {
            EXPECT_LT(took, 0.2) << c.name << ": no wait";
        }
    }
}

TEST(SwayIpc, AnExchangeHasAConnectionOfItsOwnAndOneDeadline) {
    Listener compositor;
    std::thread answering([&] {
        UniqueFd client(accept(compositor.fd(), nullptr, nullptr));
        char header[sway::headerSize];
        if (client && read(client.get(), header, sizeof header) == sizeof header) {
            const std::string answer = ipcMessage(4, R"({"focused":true})");
            EXPECT_EQ(write(client.get(), answer.data(), answer.size()),
                      static_cast<ssize_t>(answer.size()));
        }
    });
    EXPECT_EQ(sway::ask(compositor.path(), 4), R"({"focused":true})");
    answering.join();

    // A compositor that takes the connection but never answers costs the deadline, no more.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sway::ask(compositor.path(), 4), std::nullopt);
    EXPECT_GE(secondsSince(start), 0.2);
    EXPECT_LT(secondsSince(start), 1.0);

    // No socket there, or a path no socket address can hold.
    EXPECT_FALSE(sway::connectTo(compositor.path() + ".missing", sway::deadlineFromNow()));
    EXPECT_FALSE(sway::connectTo(std::string(200, 'x'), sway::deadlineFromNow()));
    EXPECT_FALSE(sway::connectTo("", sway::deadlineFromNow()));
    EXPECT_EQ(sway::ask(compositor.path() + ".missing", 4), std::nullopt);
    EXPECT_TRUE(sway::connectTo(compositor.path(), sway::deadlineFromNow()));
}

// An answer is parsed within the exchange's deadline and nested no deeper than the bound;
// otherwise it counts as no answer, and the parse stops where the bound was passed.
TEST(SwayIpc, AnAnswerIsParsedWithinItsDepthAndItsDeadline) {
    auto nested = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    auto tree = [](std::size_t levels) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) {
            text += R"({"nodes":[)";
        }
        text += R"({"focused":true,"pid":7})";
        for (std::size_t i = 0; i < levels; ++i) {
            text += "]}";
        }
        return text;
    };
    std::string flat = "[";
    for (int i = 0; i < 100000; ++i) {
        flat += std::to_string(i) + ",";
    }
    flat.back() = ']';
    const auto now = sway::Clock::now();
    const auto later = now + std::chrono::seconds(30);
    const auto past = now - std::chrono::seconds(1);
    struct Case {
        const char* name;
        std::string payload;
        sway::Clock::time_point deadline;
        bool parsed;
    };
    const Case cases[] = {
        {"an answer", R"({"nodes":[]})", later, true},
        {"not JSON", R"({"nodes":[)", later, false},
        {"as deep as the bound", nested(wayland::swayDepthLimit), later, true},
        {"deeper than the bound", nested(wayland::swayDepthLimit + 1), later, false},
        {"a tree of 255 levels", tree(255), later, true},
        {"a tree of a million levels", tree(1000000), later, false},
        {"a long answer in time", flat, later, true},
        {"a long answer past the deadline", flat, past, false},
        {"a short answer past the deadline", R"({"nodes":[]})", past, true},
    };
    for (const Case& c : cases) {
        const nlohmann::json parsed = sway::parseAnswer(c.payload, c.deadline);
        EXPECT_EQ(!parsed.is_discarded(), c.parsed) << c.name;
    }
    EXPECT_EQ(sway::parseAnswer(flat, later).size(), 100000u);
}
