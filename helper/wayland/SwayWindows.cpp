#include "SwayWindows.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pluvo::helper::wayland {

namespace {

constexpr char magic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t getTree = 4;
constexpr std::size_t headerSize = sizeof magic + 8;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

using Clock = std::chrono::steady_clock;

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

std::optional<std::string> askCompositor(const std::string& path, std::uint32_t type) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) {
        return std::nullopt;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(swayTimeoutMs);
    if (connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        if (errno != EINPROGRESS || !waitFor(socket.fd(), POLLOUT, deadline)) {
            return std::nullopt;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0) {
            return std::nullopt;
        }
    }
    char request[headerSize];
    std::memcpy(request, magic, sizeof magic);
    std::uint32_t length = 0;
    std::memcpy(request + sizeof magic, &length, 4);
    std::memcpy(request + sizeof magic + 4, &type, 4);
    if (!sendAll(socket.fd(), request, sizeof request, deadline)) {
        return std::nullopt;
    }
    char header[headerSize];
    if (!receiveAll(socket.fd(), header, sizeof header, deadline) ||
        std::memcmp(header, magic, sizeof magic) != 0) {
        return std::nullopt;
    }
    std::uint32_t size = 0, answerType = 0;
    std::memcpy(&size, header + sizeof magic, 4);
    std::memcpy(&answerType, header + sizeof magic + 4, 4);
    if (answerType != type || size > swayReplyLimit) {
        return std::nullopt;
    }
    std::string payload(size, '\0');
    if (!receiveAll(socket.fd(), payload.data(), payload.size(), deadline)) {
        return std::nullopt;
    }
    return payload;
}

std::optional<std::string> stringAt(const nlohmann::json& node, const char* key) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

} // namespace

std::optional<core::FrontWindow> focusedWindowIn(const nlohmann::json& tree) {
    // Breadth first, without recursion: a deep tree cannot exhaust the stack.
    std::deque<const nlohmann::json*> queue{&tree};
    while (!queue.empty()) {
        const nlohmann::json& node = *queue.front();
        queue.pop_front();
        if (!node.is_object()) {
            continue;
        }
        auto focused = node.find("focused");
        auto pid = node.find("pid");
        if (focused != node.end() && focused->is_boolean() && focused->get<bool>() &&
            pid != node.end() && pid->is_number_integer()) {
            core::FrontWindow front;
            front.origin = core::FrontWindow::Origin::compositor;
            auto value = pid->get<std::int64_t>();
            if (value > 0 && value <= 0x7fffffff) {
                front.processId = static_cast<std::int32_t>(value);
            }
            front.appId = stringAt(node, "app_id");
            front.title = stringAt(node, "name");
            if (auto properties = node.find("window_properties");
                properties != node.end() && properties->is_object()) {
                front.className = stringAt(*properties, "class");
                front.instanceName = stringAt(*properties, "instance");
            }
            return front;
        }
        for (const char* children : {"nodes", "floating_nodes"}) {
            if (auto list = node.find(children); list != node.end() && list->is_array()) {
                for (const nlohmann::json& child : *list) {
                    queue.push_back(&child);
                }
            }
        }
    }
    return std::nullopt;
}

std::optional<core::FrontWindow> SwayWindows::frontWindow() {
    std::optional<std::string> payload = askCompositor(socketPath_, getTree);
    if (!payload) {
        return std::nullopt;
    }
    nlohmann::json tree = nlohmann::json::parse(*payload, nullptr, false);
    if (tree.is_discarded()) {
        return std::nullopt;
    }
    return focusedWindowIn(tree);
}

} // namespace pluvo::helper::wayland
