// What the desktop portals' interfaces have in common: where the portal is, and the object
// path under which it answers a request.
#pragma once

#include <gio/gio.h>
#include <string>
#include <string_view>

namespace pluvo::helper::portal {

inline constexpr const char* portalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* portalPath = "/org/freedesktop/portal/desktop";

// The path of the Request object the portal makes for a call of `bus`'s that passed `token` as
// its handle_token: the caller's unique name (without ':' and with '_' for '.') and the token.
std::string requestPath(GDBusConnection* bus, std::string_view token);

} // namespace pluvo::helper::portal
