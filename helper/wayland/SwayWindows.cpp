#include "SwayWindows.hpp"

#include "loop/Timers.hpp"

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
constexpr std::uint32_t subscribeType = 2;
constexpr std::uint32_t getTree = 4;
constexpr std::size_t headerSize = sizeof magic + 8;
// Events have the high bit of their type set.
constexpr std::uint32_t eventBit = 0x80000000u;
constexpr std::uint32_t windowEvent = eventBit | 3;
// Seconds before a subscription that failed is tried again.
constexpr double resubscribePause = 5.0;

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

// A connection to the compositor's socket, made within `deadline`; -1 when it cannot be.
int connectTo(const std::string& path, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        int error = 0;
        socklen_t length = sizeof error;
        if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0) {
            close(fd);
            return -1;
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

// The answer of the type asked for; none on time-out, a broken stream or another type.
std::optional<std::string> receiveAnswer(int fd, std::uint32_t type, Clock::time_point deadline) {
    char header[headerSize];
    if (!receiveAll(fd, header, sizeof header, deadline) ||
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
    if (!receiveAll(fd, payload.data(), payload.size(), deadline)) {
        return std::nullopt;
    }
    return payload;
}

std::optional<std::string> askCompositor(const std::string& path, std::uint32_t type) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(swayTimeoutMs);
    Socket socket(connectTo(path, deadline));
    if (socket.fd() < 0 || !sendMessage(socket.fd(), type, {}, deadline)) {
        return std::nullopt;
    }
    return receiveAnswer(socket.fd(), type, deadline);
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

bool SwayEvents::feed(std::string_view bytes) {
    pending_.append(bytes);
    for (;;) {
        if (pending_.size() < headerSize) {
            return true;
        }
        if (std::memcmp(pending_.data(), magic, sizeof magic) != 0) {
            return false;
        }
        std::uint32_t size = 0, type = 0;
        std::memcpy(&size, pending_.data() + sizeof magic, 4);
        std::memcpy(&type, pending_.data() + sizeof magic + 4, 4);
        if (size > swayReplyLimit) {
            return false;
        }
        if (pending_.size() < headerSize + size) {
            return true;
        }
        std::string payload = pending_.substr(headerSize, size);
        pending_.erase(0, headerSize + size);
        take(type, payload);
    }
}

void SwayEvents::take(std::uint32_t type, const std::string& payload) {
    if (type == windowEvent) {
        nlohmann::json event = nlohmann::json::parse(payload, nullptr, false);
        auto change = event.is_object() ? event.find("change") : event.end();
        auto container = event.is_object() ? event.find("container") : event.end();
        if (change != event.end() && *change == "focus" && container != event.end()) {
            if (auto window = focusedWindowIn(*container)) {
                kept_ = std::move(window);
                return;
            }
        }
    }
    // Anything else may have moved the focus or changed the focused window.
    kept_.reset();
}

SwayWindows::~SwayWindows() {
    unsubscribe();
}

SwayWindows::Subscription SwayWindows::subscribe() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(swayTimeoutMs);
    int fd = connectTo(socketPath_, deadline);
    if (fd < 0) {
        return Subscription::refused;
    }
    if (!sendMessage(fd, subscribeType, R"(["window","workspace"])", deadline)) {
        close(fd);
        return Subscription::silent;
    }
    std::optional<std::string> answer = receiveAnswer(fd, subscribeType, deadline);
    if (!answer) {
        close(fd);
        return Clock::now() >= deadline ? Subscription::silent : Subscription::refused;
    }
    nlohmann::json reply = nlohmann::json::parse(*answer, nullptr, false);
    if (!reply.is_object() || reply.value("success", false) != true) {
        close(fd);
        return Subscription::refused;
    }
    events_ = fd;
    news_ = SwayEvents();
    return Subscription::ready;
}

void SwayWindows::readEvents() {
    char buffer[65536];
    for (;;) {
        ssize_t got = recv(events_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            if (!news_.feed(std::string_view(buffer, static_cast<std::size_t>(got)))) {
                unsubscribe();
                return;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        unsubscribe(); // closed by the compositor, or broken
        return;
    }
}

void SwayWindows::unsubscribe() {
    if (events_ >= 0) {
        close(events_);
        events_ = -1;
    }
    news_ = SwayEvents();
}

std::optional<core::FrontWindow> SwayWindows::frontWindow() {
    if (events_ < 0 && now() - failedAt_ >= resubscribePause) {
        switch (subscribe()) {
        case Subscription::ready:
            break;
        case Subscription::silent:
            // The compositor does not answer: asking for the tree would wait as long again.
            failedAt_ = now();
            return std::nullopt;
        case Subscription::refused:
            failedAt_ = now();
            break;
        }
    }
    if (events_ >= 0) {
        readEvents();
        if (news_.kept()) {
            return *news_.kept();
        }
    }
    std::optional<std::string> payload = askCompositor(socketPath_, getTree);
    if (!payload) {
        return std::nullopt;
    }
    nlohmann::json tree = nlohmann::json::parse(*payload, nullptr, false);
    if (tree.is_discarded()) {
        return std::nullopt;
    }
    std::optional<core::FrontWindow> window = focusedWindowIn(tree);
    if (events_ >= 0) {
        news_.keep(window);
    }
    return window;
}

} // namespace pluvo::helper::wayland
