#include "WindowProcess.hpp"

#include <glib.h>
#include <string>

namespace pluvo::helper::apps {

namespace {

// Milliseconds each question to the bus may take.
constexpr int busTimeoutMs = 100;

bool sameName(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && g_ascii_strcasecmp(a->c_str(), b->c_str()) == 0;
}

std::optional<std::int32_t> ownerProcess(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, busTimeoutMs, nullptr, nullptr);
    if (!reply) {
        return std::nullopt;
    }
    guint32 process = 0;
    g_variant_get(reply, "(u)", &process);
    g_variant_unref(reply);
    if (process == 0 || process > 0x7fffffff) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(process);
}

// The one name on `bus` that is `appId` followed by "-" and digits; none where there are none
// or several.
std::optional<std::string> processNamedService(GDBusConnection* bus, const std::string& appId) {
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, busTimeoutMs, nullptr,
        nullptr);
    if (!answer) {
        return std::nullopt;
    }
    const std::string prefix = appId + "-";
    std::optional<std::string> found;
    bool several = false;
    GVariantIter* names = nullptr;
    g_variant_get(answer, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) {
        std::string_view candidate(name);
        if (!candidate.starts_with(prefix) || candidate.size() == prefix.size()) {
            continue;
        }
        std::string_view digits = candidate.substr(prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
            continue;
        }
        several = several || found.has_value();
        found = std::string(candidate);
    }
    g_variant_iter_free(names);
    g_variant_unref(answer);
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
    if (auto process = ownerProcess(bus, name.c_str())) {
        return process;
    }
    if (auto service = processNamedService(bus, name)) {
        return ownerProcess(bus, service->c_str());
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
