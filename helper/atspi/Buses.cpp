#include "Buses.hpp"

#include <cstdlib>
#include <glib/gstdio.h>
#include <utility>

namespace pluvo::helper::atspi {

namespace {

// Connects to a bus address, giving up after `limitMs`. The asynchronous set-up runs on a
// private context, so nothing else of the helper runs while it waits.
GDBusConnection* connectBounded(const std::string& address, int limitMs) {
    return Buses::Connecting(address, limitMs).finish();
}

std::optional<std::string> sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        return std::string(address);
    }
    // The per-user bus of systemd; without either, there is no session bus to use (a bus is
    // never launched from here).
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::string socket = std::string(runtime) + "/bus";
        if (g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) {
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return std::nullopt;
}

} // namespace

Buses::Connecting::Connecting(std::string address, int limitMs) : address_(std::move(address)) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    cancellable_ = Ref<GCancellable>::adopt(g_cancellable_new());
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    g_dbus_connection_new_for_address(
        address_.c_str(), flags, nullptr, cancellable_.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* outcome = static_cast<Outcome*>(data);
            outcome->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
            outcome->done = true;
        },
        outcome_.get());
    // Due `limitMs` after the start, however late the wait begins.
    timer_ = SourceHandle::once(context_, limitMs / 1000.0, [cancellable = cancellable_] {
        g_cancellable_cancel(cancellable.get());
    });
    g_main_context_pop_thread_default(context_);
}

Buses::Connecting::~Connecting() {
    if (!outcome_->done) {
        g_cancellable_cancel(cancellable_.get());
    }
    GDBusConnection* connection = finish();
    if (connection) {
        g_object_unref(connection);
    }
}

GDBusConnection* Buses::Connecting::finish() {
    if (!context_) {
        return nullptr;
    }
    g_main_context_push_thread_default(context_);
    while (!outcome_->done) {
        g_main_context_iteration(context_, TRUE);
    }
    timer_.reset();
    cancellable_.reset();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    context_ = nullptr;
    GDBusConnection* connection = std::exchange(outcome_->connection, nullptr);
    if (connection) {
        g_dbus_connection_set_exit_on_close(connection, FALSE);
    }
    return connection;
}

void Buses::connectEarly() {
    if (accessibility_.connection || early_ || !hint_) {
        return;
    }
    if (std::optional<std::string> address = hint_()) {
        early_ = std::make_unique<Connecting>(*address);
    }
}

GDBusConnection* Buses::kept(Bus& bus, const std::optional<std::string>& address, int limitMs) {
    if (bus.connection && (!address || *address != bus.address ||
                           g_dbus_connection_is_closed(bus.connection.get()))) {
        bus.connection.reset();
    }
    if (!address) {
        return nullptr;
    }
    if (!bus.connection) {
        bus.address = *address;
        // The connection started early serves the accessibility bus it was started for; once
        // that bus is asked for, it is taken or let go.
        std::unique_ptr<Connecting> early =
            &bus == &accessibility_ ? std::move(early_) : std::unique_ptr<Connecting>();
        bus.connection = Ref<GDBusConnection>::adopt(early && early->address() == *address
                                                         ? early->finish()
                                                         : connectBounded(*address, limitMs));
    }
    return bus.connection.get();
}

Buses::~Buses() {
    early_.reset();
    unwatchRegistry();
}

GDBusConnection* Buses::sessionBus(int limitMs) {
    return kept(session_, sessionBusAddress(), limitMs);
}

std::optional<std::string> Buses::accessibilityBusAddress() {
    if (accessibility_.connection &&
        !g_dbus_connection_is_closed(accessibility_.connection.get())) {
        return accessibility_.address;
    }
    if (hint_) {
        if (auto address = hint_()) {
            return address;
        }
    }
    GDBusConnection* bus = sessionBus();
    if (!bus) {
        return std::nullopt;
    }
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, busTimeoutMs, nullptr, nullptr);
    if (!answer) {
        return std::nullopt;
    }
    const gchar* address = nullptr;
    g_variant_get(answer, "(&s)", &address);
    std::optional<std::string> result;
    if (address && *address) {
        result = address;
    }
    g_variant_unref(answer);
    return result;
}

GDBusConnection* Buses::accessibilityBus() {
    // A bus that is still connected is still the session's: a new bus (a restarted
    // at-spi-bus-launcher) closes the old one's connections first. Asking for the address
    // again on every call would cost a round trip each time.
    if (accessibility_.connection &&
        !g_dbus_connection_is_closed(accessibility_.connection.get())) {
        return accessibility_.connection.get();
    }
    return kept(accessibility_, accessibilityBusAddress());
}

bool Buses::accessibilityAvailable() {
    GDBusConnection* bus = accessibilityBus();
    if (!bus) {
        return false;
    }
    if (bus != registryBus_.get()) {
        watchRegistry(bus);
    }
    if (registryPresent_) {
        return *registryPresent_;
    }
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.atspi.Accessible", "ChildCount"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, busTimeoutMs, nullptr, nullptr);
    if (!answer) {
        return false;
    }
    g_variant_unref(answer);
    registryPresent_ = true;
    return true;
}

void Buses::watchRegistry(GDBusConnection* bus) {
    unwatchRegistry();
    registryBus_ = Ref<GDBusConnection>::retain(bus);
    // Told on the main context, between the helper's tasks.
    registryWatch_ = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", "org.a11y.atspi.Registry", G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            const gchar* owner = nullptr;
            g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &owner);
            static_cast<Buses*>(data)->registryPresent_ = owner && *owner;
        },
        this, nullptr);
}

void Buses::unwatchRegistry() {
    if (registryBus_) {
        g_dbus_connection_signal_unsubscribe(registryBus_.get(), registryWatch_);
    }
    registryBus_.reset();
    registryWatch_ = 0;
    registryPresent_.reset();
}

std::string Buses::whyUnavailable() {
    if (hint_ && hint_()) {
        return accessibilityBus() ? "the accessibility registry does not answer"
                                  : "the accessibility bus the X server names does not answer";
    }
    if (!sessionBus()) {
        return "no session bus answers (DBUS_SESSION_BUS_ADDRESS names none that answers)";
    }
    if (!accessibilityBusAddress()) {
        return "the session bus names no accessibility bus (org.a11y.Bus; at-spi2-core not "
               "running)";
    }
    if (!accessibilityBus()) {
        return "the accessibility bus does not answer";
    }
    return "the accessibility registry does not answer";
}

void Buses::askToEnableAccessibility() {
    GDBusConnection* bus = sessionBus();
    if (!bus) {
        return;
    }
    g_dbus_connection_call(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

} // namespace pluvo::helper::atspi
