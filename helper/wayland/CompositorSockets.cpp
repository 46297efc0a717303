#include "CompositorSockets.hpp"

#include "loop/Timers.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace pluvo::helper::wayland {

namespace {

std::optional<std::string> stringAt(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::int32_t> processAt(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    auto value = it->get<std::int64_t>();
    if (value <= 0 || value > 0x7fffffff) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

bool isSocket(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

} // namespace

std::optional<core::FrontWindow> hyprlandWindowIn(const nlohmann::json& answer) {
    if (!answer.is_object()) {
        return std::nullopt;
    }
    core::FrontWindow front;
    front.origin = core::FrontWindow::Origin::compositor;
    front.processId = processAt(answer, "pid");
    front.title = stringAt(answer, "title");
    // The class is a Wayland window's app id, an XWayland window's WM_CLASS class.
    std::optional<std::string> name = stringAt(answer, "class");
    auto xwayland = answer.find("xwayland");
    if (xwayland != answer.end() && xwayland->is_boolean() && xwayland->get<bool>()) {
        front.className = std::move(name);
    } else {
        front.appId = std::move(name);
    }
    if (!front.processId && !front.appId && !front.className) {
        return std::nullopt; // `{}`: no window is active
    }
    return front;
}

std::optional<core::FrontWindow> niriWindowIn(const nlohmann::json& answer) {
    if (!answer.is_object()) {
        return std::nullopt;
    }
    auto ok = answer.find("Ok");
    if (ok == answer.end() || !ok->is_object()) {
        return std::nullopt;
    }
    auto window = ok->find("FocusedWindow");
    if (window == ok->end() || !window->is_object()) {
        return std::nullopt;
    }
    core::FrontWindow front;
    front.origin = core::FrontWindow::Origin::compositor;
    front.processId = processAt(*window, "pid");
    front.appId = stringAt(*window, "app_id");
    front.title = stringAt(*window, "title");
    if (!front.processId && !front.appId) {
        return std::nullopt;
    }
    return front;
}

std::optional<std::string> hyprlandSocketPath(const std::optional<std::string>& runtimeDir,
                                              const std::optional<std::string>& signature) {
    if (!signature) {
        return std::nullopt;
    }
    const std::string tail = "/hypr/" + *signature + "/.socket.sock";
    std::optional<std::string> runtimePath;
    if (runtimeDir) {
        runtimePath = *runtimeDir + tail;
    }
    if ((!runtimePath || !isSocket(*runtimePath)) && isSocket("/tmp" + tail)) {
        return "/tmp" + tail;
    }
    return runtimePath;
}

std::optional<nlohmann::json> CompositorSocketWindows::ask() {
    if (now() - silentAt_ < silentSocketPause) {
        return std::nullopt;
    }
    const ipc::Clock::time_point deadline = ipc::deadlineFromNow();
    std::optional<std::string> answer =
        kind_ == Kind::hyprland ? ipc::ask(socketPath_, "j/activewindow", ipc::Ending::close,
                                           windowReplyLimit, deadline)
                                : ipc::ask(socketPath_, "\"FocusedWindow\"\n",
                                           ipc::Ending::lineBreak, windowReplyLimit, deadline);
    if (!answer) {
        if (ipc::Clock::now() >= deadline) {
            silentAt_ = now();
        }
        return std::nullopt;
    }
    nlohmann::json parsed = ipc::parseJson(*answer, deadline);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    return std::optional<nlohmann::json>(std::in_place, std::move(parsed));
}

std::optional<core::FrontWindow> CompositorSocketWindows::frontWindow() {
    std::optional<nlohmann::json> answer = ask();
    if (!answer) {
        return std::nullopt;
    }
    return kind_ == Kind::hyprland ? hyprlandWindowIn(*answer) : niriWindowIn(*answer);
}

bool CompositorSocketWindows::answers() {
    return ask().has_value();
}

} // namespace pluvo::helper::wayland
