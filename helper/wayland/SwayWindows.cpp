#include "SwayWindows.hpp"

#include "loop/Timers.hpp"

#include <cerrno>
#include <deque>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

namespace pluvo::helper::wayland {

namespace {

constexpr std::uint32_t subscribeType = 2;
constexpr std::uint32_t getTree = 4;
// Events have the high bit of their type set.
constexpr std::uint32_t eventBit = 0x80000000u;
constexpr std::uint32_t windowEvent = eventBit | 3;
// Seconds before a subscription that failed is tried again.
constexpr double resubscribePause = 5.0;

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

bool SwayEvents::feed(std::string_view bytes, sway::Clock::time_point deadline) {
    pending_.append(bytes);
    for (;;) {
        if (pending_.size() < sway::headerSize) {
            return true;
        }
        std::optional<sway::Header> header = sway::readHeader(pending_);
        if (!header || header->size > swayReplyLimit) {
            return false;
        }
        if (pending_.size() < sway::headerSize + header->size) {
            return true;
        }
        std::string payload = pending_.substr(sway::headerSize, header->size);
        pending_.erase(0, sway::headerSize + header->size);
        take(header->type, payload, deadline);
    }
}

void SwayEvents::take(std::uint32_t type, const std::string& payload,
                      sway::Clock::time_point deadline) {
    if (type == windowEvent) {
        nlohmann::json event = sway::parseAnswer(payload, deadline);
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

SwayWindows::Subscription SwayWindows::subscribe() {
    const sway::Clock::time_point deadline = sway::deadlineFromNow();
    UniqueFd fd = sway::connectTo(socketPath_, deadline);
    if (!fd) {
        return Subscription::refused;
    }
    if (!sway::sendMessage(fd.get(), subscribeType, R"(["window","workspace"])", deadline)) {
        return Subscription::silent;
    }
    std::optional<std::string> answer = sway::receiveAnswer(fd.get(), subscribeType, deadline);
    if (!answer) {
        return sway::Clock::now() >= deadline ? Subscription::silent : Subscription::refused;
    }
    nlohmann::json reply = sway::parseAnswer(*answer, deadline);
    if (!reply.is_object() || reply.value("success", false) != true) {
        return Subscription::refused;
    }
    events_ = std::move(fd);
    news_ = SwayEvents();
    return Subscription::ready;
}

void SwayWindows::readEvents() {
    // The events that have come are parsed within one exchange's time.
    const sway::Clock::time_point deadline = sway::deadlineFromNow();
    char buffer[65536];
    for (;;) {
        ssize_t got = recv(events_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            if (!news_.feed(std::string_view(buffer, static_cast<std::size_t>(got)), deadline)) {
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
    events_.reset();
    news_ = SwayEvents();
}

std::optional<core::FrontWindow> SwayWindows::frontWindow() {
    if (!events_ && now() - failedAt_ >= resubscribePause) {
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
    if (events_) {
        readEvents();
        if (news_.kept()) {
            return *news_.kept();
        }
    }
    const sway::Clock::time_point deadline = sway::deadlineFromNow();
    std::optional<std::string> payload = sway::ask(socketPath_, getTree, deadline);
    if (!payload) {
        return std::nullopt;
    }
    nlohmann::json tree = sway::parseAnswer(*payload, deadline);
    if (tree.is_discarded()) {
        return std::nullopt;
    }
    std::optional<core::FrontWindow> window = focusedWindowIn(tree);
    if (events_) {
        news_.keep(window);
    }
    return window;
}

} // namespace pluvo::helper::wayland
