#include "EwmhWindows.hpp"

#include <cstring>

namespace pluvo::helper::x11 {

std::optional<xcb_window_t> activeWindowId(XConnection& x) {
    auto active = x.property(x.root(), x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 4);
    if (!active || active->format != 32 || active->bytes.size() < 4) {
        return std::nullopt;
    }
    xcb_window_t window;
    std::memcpy(&window, active->bytes.data(), 4);
    if (window == XCB_NONE) {
        return std::nullopt;
    }
    return window;
}

std::optional<ActiveWindow> activeWindow(XConnection& x) {
    auto window = activeWindowId(x);
    if (!window) {
        return std::nullopt;
    }
    ActiveWindow result;
    result.window = *window;
    if (auto pid = x.property(result.window, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 4);
        pid && pid->format == 32 && pid->bytes.size() >= 4) {
        std::uint32_t value;
        std::memcpy(&value, pid->bytes.data(), 4);
        if (value > 0 && value <= 0x7fffffff) {
            result.processId = static_cast<std::int32_t>(value);
        }
    }
    if (auto wmClass = x.property(result.window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 4096);
        wmClass && wmClass->format == 8) {
        const std::string& bytes = wmClass->bytes;
        std::size_t end = bytes.find('\0');
        std::string instance = bytes.substr(0, end);
        if (!instance.empty()) {
            result.instanceName = instance;
        }
        if (end != std::string::npos) {
            std::string rest = bytes.substr(end + 1);
            rest = rest.substr(0, rest.find('\0'));
            if (!rest.empty()) {
                result.className = rest;
            }
        }
    }
    for (auto [name, field] : {std::pair{"_GTK_APPLICATION_ID", &result.applicationId},
                               std::pair{"_KDE_NET_WM_DESKTOP_FILE", &result.desktopFile}}) {
        if (auto text = x.property(result.window, x.atom(name), x.atom("UTF8_STRING"), 1024);
            text && text->format == 8 && !text->bytes.empty()) {
            *field = text->bytes.substr(0, text->bytes.find('\0'));
        }
    }
    return result;
}

std::optional<core::FrontWindow> EwmhWindows::frontWindow() {
    if (!x_.usable()) {
        return std::nullopt;
    }
    std::optional<ActiveWindow> active = activeWindow(x_);
    if (!active) {
        return std::nullopt;
    }
    core::FrontWindow front;
    front.origin = core::FrontWindow::Origin::x11;
    front.processId = active->processId;
    front.desktopId = active->desktopFile;
    front.appId = active->applicationId;
    front.instanceName = active->instanceName;
    front.className = active->className;
    return front;
}

} // namespace pluvo::helper::x11
