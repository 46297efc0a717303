// The push-to-talk shortcut taken from the desktop's GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts on the session bus): one session with one shortcut,
// bound for the shortcut the listener wants. The portal reports only that the shortcut was
// activated and deactivated, so this source is a keyboard with exactly the shortcut's keys:
// activation presses them, deactivation releases them. It never sees another key or Escape.
// Main thread only.
#pragma once

#include "loop/Handles.hpp"
#include "pluvo/core/desktop/KeySource.hpp"

#include <functional>
#include <gio/gio.h>
#include <string>
#include <vector>

namespace pluvo::helper::portal {

// The keys that stand for a shortcut (XKB key codes of a PC keyboard), pressed in this order.
std::vector<std::uint32_t> keysOf(core::Shortcut shortcut);

// The trigger the portal is asked to propose to the user for a shortcut.
const char* preferredTrigger(core::Shortcut shortcut);

// The warning when the portal answers a binding without the shortcut (KDE's portal of Plasma
// 5.27 does so for a modifier key alone).
inline constexpr std::string_view notBoundMessage =
    "The desktop's shortcut portal did not bind the push-to-talk shortcut: it is not seen until "
    "the user binds it in the desktop's settings.";

class PortalKeySource final : public core::KeySource {
public:
    // The session bus, asked at each start; null when there is none.
    using BusSource = std::function<GDBusConnection*()>;
    using Log = std::function<void(core::LogLevel, std::string_view)>;

    explicit PortalKeySource(BusSource bus, Log log = {});
    ~PortalKeySource() override;
    PortalKeySource(const PortalKeySource&) = delete;
    PortalKeySource& operator=(const PortalKeySource&) = delete;

    // Whether the portal on the bus offers global shortcuts (asked afresh, starting nothing),
    // and, once it has answered a binding, whether that binding holds the shortcut.
    bool available() override;
    // Opens the session and binds the wanted shortcut; the binding completes later.
    bool start(Sink sink) override;
    void stop() override;
    std::vector<std::uint32_t> keysHeld() override;
    std::optional<core::KeyDescription> describe(std::uint32_t keycode) override;
    void want(std::optional<core::Shortcut> shortcut, bool escape) override;

    // Binds again when the shortcut is not bound (the user dismissed the portal's dialog).
    void askToServe() override;

    // `changed` runs when the portal leaves the bus (and the source stops serving).
    void watch(std::function<void()> changed) { changed_ = std::move(changed); }

private:
    void call(const char* method, GVariant* parameters,
              void (*failed)(PortalKeySource*, unsigned generation));
    void openSession();
    void closeSession();
    void bind();
    void expectResponse(const std::string& path, std::function<void(guint32, GVariant*)> done);
    void press();
    void release();
    void appeared(const std::string& owner);
    void vanished();
    // Takes the shortcuts a binding or a change named: whether the push-to-talk one is among
    // them.
    void takeShortcuts(GVariant* shortcuts);
    bool refused() const;
    std::string portalOwner(GDBusConnection* bus);
    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* signal, GVariant* parameters, gpointer self);

    BusSource busSource_;
    Log log_;
    Ref<GDBusConnection> bus_; // while started
    Sink sink_;
    std::function<void()> changed_;
    std::optional<core::Shortcut> shortcut_;
    bool started_ = false;
    bool present_ = false; // the portal was seen on the bus since the start
    std::string owner_;    // the portal's unique name while it is seen
    // A portal (by unique name) that answered the binding of this shortcut without it.
    std::string refusedBy_;
    std::optional<core::Shortcut> refusedShortcut_;
    std::string session_; // the session's object path, once created
    bool bound_ = false;
    bool binding_ = false;
    bool opening_ = false;
    unsigned generation_ = 0; // answers to requests of an older session are dropped
    unsigned tokens_ = 0;
    guint shortcutSignals_ = 0;
    guint ownerWatch_ = 0;
    std::vector<guint> responseSignals_;
    std::vector<std::uint32_t> held_;
    Ref<GCancellable> cancellable_;
};

} // namespace pluvo::helper::portal
