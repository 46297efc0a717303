// The session bus and the accessibility bus (AT-SPI2) of the desktop, reached without ever
// starting a bus of our own and with every wait bounded. Connections are kept and made again
// once they close; a closed bus never ends the process. Main thread only.
#pragma once

#include "loop/Handles.hpp"

#include <functional>
#include <gio/gio.h>
#include <memory>
#include <optional>
#include <string>

namespace pluvo::helper::atspi {

// The longest wait for a bus to accept a connection or answer a call.
inline constexpr int busTimeoutMs = 250;

class Buses {
public:
    // Where the X11 session announces the accessibility bus (the root window's `AT_SPI_BUS`);
    // none where there is no such hint.
    using BusHint = std::function<std::optional<std::string>()>;

    explicit Buses(BusHint hint = {}) : hint_(std::move(hint)) {}
    ~Buses();
    Buses(const Buses&) = delete;
    Buses& operator=(const Buses&) = delete;

    // The session bus, or null when the session names none or it does not answer. A new
    // connection waits at most `limitMs` for the bus to accept it.
    GDBusConnection* sessionBus(int limitMs = busTimeoutMs);

    // The address of the accessibility bus: the session's hint, else the answer of
    // `org.a11y.Bus.GetAddress` on the session bus. Kept while the helper's connection to that
    // bus stays open; asked again once it closes.
    std::optional<std::string> accessibilityBusAddress();

    // The accessibility bus, or null.
    GDBusConnection* accessibilityBus();

    // Whether the accessibility bus is reachable and its registry answers. The registry is
    // asked once per connection; after that the bus tells when it leaves or comes back.
    bool accessibilityAvailable();

    // Why the accessibility bus is not available now, in a sentence without a full stop.
    std::string whyUnavailable();

    // Starts connecting to the accessibility bus the session's hint names, in the background:
    // the first question then finds the connection made, or waits for the rest of it. Does
    // nothing without a hint or once connected.
    void connectEarly();

    // Asks the desktop to turn accessibility on (`org.a11y.Status` `IsEnabled` true), so that
    // toolkits and browsers expose their trees. Does not wait for an answer.
    void askToEnableAccessibility();

    // A connection being made on a private context: its I/O runs on GDBus's own threads, and
    // its outcome is taken by `finish`, which waits at most until `limitMs` after the start.
    class Connecting {
    public:
        explicit Connecting(std::string address, int limitMs = busTimeoutMs);
        ~Connecting();
        Connecting(const Connecting&) = delete;
        Connecting& operator=(const Connecting&) = delete;

        const std::string& address() const { return address_; }
        // The connection (the caller's reference), or null; once.
        GDBusConnection* finish();

    private:
        struct Outcome {
            GDBusConnection* connection = nullptr;
            bool done = false;
        };
        std::string address_;
        std::unique_ptr<Outcome> outcome_ = std::make_unique<Outcome>();
        GMainContext* context_ = nullptr;
        Ref<GCancellable> cancellable_;
        SourceHandle timer_;
    };

private:
    struct Bus {
        std::string address;
        Ref<GDBusConnection> connection;
    };
    GDBusConnection* kept(Bus& bus, const std::optional<std::string>& address,
                          int limitMs = busTimeoutMs);
    void watchRegistry(GDBusConnection* bus);
    void unwatchRegistry();

    BusHint hint_;
    std::unique_ptr<Connecting> early_;
    Bus session_;
    Bus accessibility_;
    // The accessibility bus whose registry is watched (a reference of its own), and what the
    // bus told of the registry: none until it has answered once.
    Ref<GDBusConnection> registryBus_;
    guint registryWatch_ = 0;
    std::optional<bool> registryPresent_;
};

} // namespace pluvo::helper::atspi
