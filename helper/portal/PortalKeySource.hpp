// The push-to-talk shortcut taken from the desktop's GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts on the session bus): one session with one shortcut,
// bound for the shortcut the listener wants. The portal reports only that the shortcut was
// activated and deactivated, so this source is a keyboard with exactly the shortcut's keys:
// activation presses them, deactivation releases them (where the portal has never reported a
// deactivation, as GNOME's does not, an activation while they are pressed releases them). It
// never sees another key or Escape.
//
// The source can be started while the portal offers global shortcuts, but it hears the
// shortcut only once the portal has bound it: the portal's answer (or a later change, or its
// list of the session's shortcuts) names the shortcut with the keys that trigger it, or an
// activation of it has come. Until then `available` is false. Main thread only.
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

struct PortalKeySettings {
    // The application id registered with the portal before the first session; portals bind
    // shortcuts by it (GNOME's binds none for a program without one, and registers only an id
    // whose desktop entry is installed). None registers nothing.
    std::string appId;
    // Whether the portal can bind the shortcut's keys at all; every shortcut when empty. Where
    // it cannot, an answer that names the shortcut counts only once an activation is heard.
    std::function<bool(core::Shortcut)> bindable;
    // Why it cannot, and what the user can do, in a sentence.
    std::string unbindable;
};

class PortalKeySource final : public core::KeySource {
public:
    // The session bus, asked at each start; null when there is none.
    using BusSource = std::function<GDBusConnection*()>;
    using Log = std::function<void(core::LogLevel, std::string_view)>;

    explicit PortalKeySource(BusSource bus, Log log = {}, PortalKeySettings settings = {});
    ~PortalKeySource() override;
    PortalKeySource(const PortalKeySource&) = delete;
    PortalKeySource& operator=(const PortalKeySource&) = delete;

    // Whether the shortcut is heard now: bound by the portal, or an activation of it heard.
    bool available() override;
    // Whether the portal on the bus offers global shortcuts (asked afresh, starting nothing)
    // and has not answered a binding of this shortcut without it; while the source is started
    // with a session, it stays offered, so that the user's binding in the desktop's settings
    // reaches it.
    bool offered() override;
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

    // Why the shortcut is not heard now and what the user can do, in a sentence; empty while
    // it is heard.
    std::string whyNotHeard();

private:
    // Asks the portal for `method` as a request. `parameters` makes the call's parameters
    // around its options, which hold the request's handle token; `answered` takes the request's
    // Response while the session it was asked for lasts; `failed` runs when the portal refuses
    // the call outright (no Response follows then).
    void request(const char* method, const std::function<GVariant*(GVariantBuilder*)>& parameters,
                 std::function<void(guint32 code, GVariant* results)> answered,
                 void (*failed)(PortalKeySource*, unsigned generation));
    void call(const char* method, GVariant* parameters,
              void (*failed)(PortalKeySource*, unsigned generation));
    void openSession();
    void createSession();
    void closeSession();
    void bind();
    // Asks for the session's shortcuts, where the binding's answer did not name them.
    void list();
    void expectResponse(const std::string& path, std::function<void(guint32, GVariant*)> done);
    void press();
    void release();
    void appeared(const std::string& owner);
    void vanished();
    // Takes the shortcuts a binding or a change named: whether the push-to-talk one is among
    // them.
    void takeShortcuts(GVariant* shortcuts);
    std::string portalOwner(GDBusConnection* bus);
    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* signal, GVariant* parameters, gpointer self);

    bool bindable() const;

    BusSource busSource_;
    Log log_;
    PortalKeySettings settings_;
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
    std::string session_;    // the session's object path, once created
    bool bound_ = false;     // the portal named the shortcut with its keys
    bool heard_ = false;     // an activation of the shortcut came in this session
    bool dismissed_ = false; // the user dismissed the last binding
    bool failed_ = false;    // the portal answered the last binding with an error
    bool releases_ = false;  // the portal reported a release: it reports them
    bool binding_ = false;   // a binding (or the list after it) is not answered yet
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
