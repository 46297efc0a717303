#include "SocketIpc.hpp"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace pluvo::helper::wayland::ipc {

bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounded up: a wait that ends is past the deadline, not a fraction of a millisecond
        // before it.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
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

bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    const char* data = bytes.data();
    std::size_t size = bytes.size();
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

std::optional<std::string> receiveUntil(int fd, Ending ending, std::size_t limit,
                                        Clock::time_point deadline) {
    std::string answer;
    char buffer[65536];
    for (;;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            std::string_view chunk(buffer, static_cast<std::size_t>(got));
            if (ending == Ending::lineBreak) {
                if (std::size_t end = chunk.find('\n'); end != std::string_view::npos) {
                    if (answer.size() + end > limit) {
                        return std::nullopt;
                    }
                    answer.append(chunk.substr(0, end));
                    return answer;
                }
            }
            if (answer.size() + chunk.size() > limit) {
                return std::nullopt;
            }
            answer.append(chunk);
        } else if (got == 0) {
            // The compositor closed the connection: the end of its answer, or one cut short.
            if (ending == Ending::close) {
                return answer;
            }
            return std::nullopt;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFor(fd, POLLIN, deadline)) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
}

std::optional<std::string> ask(const std::string& path, std::string_view request, Ending ending,
                               std::size_t limit, Clock::time_point deadline) {
    UniqueFd socket = connectTo(path, deadline);
    if (!socket || !sendAll(socket.get(), request, deadline)) {
        return std::nullopt;
    }
    if (ending == Ending::close) {
        // Nothing more is asked: a compositor that reads to the end of the request sees it.
        shutdown(socket.get(), SHUT_WR);
    }
    return receiveUntil(socket.get(), ending, limit, deadline);
}

nlohmann::json parseJson(std::string_view payload, Clock::time_point deadline, int depthLimit) {
    // Thrown out of the parser once a bound is passed; it stops there.
    struct OutOfBounds {};
    // The clock is looked at once per this many values.
    constexpr unsigned clockEvery = 4096;
    unsigned untilClock = clockEvery;
    auto withinBounds = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth >= depthLimit) {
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

} // namespace pluvo::helper::wayland::ipc
