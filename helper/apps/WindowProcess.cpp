#include "WindowProcess.hpp"

#include "BusNames.hpp"

#include <glib.h>
#include <string>

namespace pluvo::helper::apps {

namespace {

// Milliseconds each question to the bus may take.
constexpr int busTimeoutMs = 100;

bool sameName(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && g_ascii_strcasecmp(a->c_str(), b->c_str()) == 0;
}

// The one name on `bus` that is `appId` followed by "-" and digits; none where there are none
// or several.
std::optional<std::string> processNamedService(GDBusConnection* bus, const std::string& appId) {
    const std::string prefix = appId + "-";
    std::optional<std::string> found;
    bool several = false;
    for (const std::string& candidate : busNames(bus, busTimeoutMs)) {
        if (!candidate.starts_with(prefix) || candidate.size() == prefix.size()) {
            continue;
        }
        if (candidate.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
            continue;
        }
        several = several || found.has_value();
        found = candidate;
    }
    return several ? std::nullopt : found;
}

} // namespace

bool sameWindow(const core::FrontWindow& toplevel, const core::FrontWindow& frame) {
    if (toplevel.title && frame.title && *toplevel.title == *frame.title) {
        return true;
    }
    return sameName(toplevel.appId, frame.desktopId) || sameName(toplevel.appId, frame.appId);
}

std::optional<std::int32_t> busOwnerOf(GDBusConnection* bus, std::string_view appId) {
    const std::string name(appId);
    if (!bus || !g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str())) {
        return std::nullopt;
    }
    if (auto process = ownerProcess(bus, name.c_str(), busTimeoutMs)) {
        return process;
    }
    if (auto service = processNamedService(bus, name)) {
        return ownerProcess(bus, service->c_str(), busTimeoutMs);
    }
    return std::nullopt;
}

std::optional<std::int32_t> WindowProcess::of(const core::FrontWindow& toplevel) {
    if (toplevel.appId && bus_) {
        if (auto process = busOwnerOf(bus_(), *toplevel.appId)) {
            return process;
        }
    }
    if (!frames_) {
        return std::nullopt;
    }
    std::optional<core::FrontWindow> frame = frames_->frontWindow();
    if (frame && frame->processId && sameWindow(toplevel, *frame)) {
        return frame->processId;
    }
    return std::nullopt;
}

} // namespace pluvo::helper::apps
