#include "BusNames.hpp"

namespace pluvo::helper::apps {

std::vector<std::string> busNames(GDBusConnection* bus, int timeoutMs) {
    std::vector<std::string> result;
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr,
        nullptr);
    if (!answer) {
        return result;
    }
    GVariantIter* names = nullptr;
    g_variant_get(answer, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) {
        result.emplace_back(name);
    }
    g_variant_iter_free(names);
    g_variant_unref(answer);
    return result;
}

std::optional<std::int32_t> ownerProcess(GDBusConnection* bus, const char* name, int timeoutMs) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, nullptr);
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

} // namespace pluvo::helper::apps
