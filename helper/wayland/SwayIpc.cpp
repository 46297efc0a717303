#include "SwayIpc.hpp"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace pluvo::helper::wayland::sway {

namespace {

constexpr char magic[] = {'i', '3', '-', 'i', 'p', 'c'};
static_assert(headerSize == sizeof magic + 8);

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready > 0) {
            return (p.revents & events) != 0;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool sendAll(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

bool receiveAll(int fd, char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        ssize_t got = recv(fd, data, size, 0);
        if (got > 0) {
            data += got;
            size -= static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLIN, deadline)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<Header> readHeader(std::string_view bytes) {
    if (bytes.size() < headerSize || std::memcmp(bytes.data(), magic, sizeof magic) != 0) {
        return std::nullopt;
    }
    Header header{};
    std::memcpy(&header.size, bytes.data() + sizeof magic, 4);
    std::memcpy(&header.type, bytes.data() + sizeof magic + 4, 4);
    return header;
}

UniqueFd connectTo(const std::string& path, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return {};
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return {};
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        int error = 0;
        socklen_t length = sizeof error;
        if (errno != EINPROGRESS || !waitFor(fd.get(), POLLOUT, deadline) ||
            getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0) {
            return {};
        }
    }
    return fd;
}

bool sendMessage(int fd, std::uint32_t type, std::string_view payload, Clock::time_point deadline) {
    std::string message(magic, sizeof magic);
    const auto length = static_cast<std::uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&length), 4);
    message.append(reinterpret_cast<const char*>(&type), 4);
    message.append(payload);
    return sendAll(fd, message.data(), message.size(), deadline);
}

std::optional<std::string> receiveAnswer(int fd, std::uint32_t type, Clock::time_point deadline) {
    char bytes[headerSize];
    if (!receiveAll(fd, bytes, sizeof bytes, deadline)) {
        return std::nullopt;
    }
    std::optional<Header> header = readHeader(std::string_view(bytes, sizeof bytes));
    if (!header || header->type != type || header->size > swayReplyLimit) {
        return std::nullopt;
    }
    std::string payload(header->size, '\0');
    if (!receiveAll(fd, payload.data(), payload.size(), deadline)) {
        return std::nullopt;
    }
    return payload;
}

std::optional<std::string> ask(const std::string& path, std::uint32_t type,
                               Clock::time_point deadline) {
    UniqueFd socket = connectTo(path, deadline);
    if (!socket || !sendMessage(socket.get(), type, {}, deadline)) {
        return std::nullopt;
    }
    return receiveAnswer(socket.get(), type, deadline);
}

nlohmann::json parseAnswer(std::string_view payload, Clock::time_point deadline) {
    // Thrown out of the parser once a bound is passed; it stops there.
    struct OutOfBounds {};
    // The clock is looked at once per this many values.
    constexpr unsigned clockEvery = 4096;
    unsigned untilClock = clockEvery;
    auto withinBounds = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth >= swayDepthLimit) {
            throw OutOfBounds{};
        }
        if (--untilClock == 0) {
            untilClock = clockEvery;
            if (Clock::now() >= deadline) {
                throw OutOfBounds{};
            }
        }
        return true;
    };
    try {
        return nlohmann::json::parse(payload, withinBounds, false);
    } catch (const OutOfBounds&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

} // namespace pluvo::helper::wayland::sway
