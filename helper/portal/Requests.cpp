#include "Requests.hpp"

#include <algorithm>

namespace pluvo::helper::portal {

std::string requestPath(GDBusConnection* bus, std::string_view token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender.front() == ':') {
        sender.erase(0, 1);
    }
    std::replace(sender.begin(), sender.end(), '.', '_');
    return std::string(portalPath) + "/request/" + sender + "/" + std::string(token);
}

} // namespace pluvo::helper::portal
