// The session bus and the accessibility bus (AT-SPI2) of the desktop, reached without ever
// starting a bus of our own and with every wait bounded.
#pragma once

#include <gio/gio.h>
#include <optional>
#include <string>

namespace pluvo::helper::x11 {
class XConnection;
}

namespace pluvo::helper::a11y {

// The longest wait for a bus to accept a connection or answer a call.
inline constexpr int busTimeoutMs = 250;

// The session bus, or null when the session names none or it does not answer. The connection
// is kept and made again once it closes. Never exits the process when the bus goes away.
GDBusConnection* sessionBus();

// The address of the accessibility bus: the `AT_SPI_BUS` property of the root window, else the
// answer of `org.a11y.Bus` on the session bus.
std::optional<std::string> accessibilityBusAddress(x11::XConnection* x);

// The accessibility bus, or null. Kept like the session bus.
GDBusConnection* accessibilityBus(x11::XConnection* x);

// Whether the accessibility bus is reachable and its registry answers now.
bool accessibilityAvailable(x11::XConnection* x);

// Asks the desktop to turn accessibility on (`org.a11y.Status` `IsEnabled` true), so that
// toolkits and browsers expose their trees. Does not wait for an answer.
void askToEnableAccessibility();

} // namespace pluvo::helper::a11y
