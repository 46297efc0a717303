#include "PortalKeySource.hpp"

#include "Requests.hpp"
#include "loop/MainQueue.hpp"

#include <algorithm>
#include <memory>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace pluvo::helper::portal {

namespace {

constexpr const char* shortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* shortcutId = "push-to-talk";
constexpr int callTimeoutMs = 2000;

// The keys of a PC keyboard that stand for the shortcuts, by XKB key code and name.
struct StandIn {
    std::uint32_t keycode;
    const char* name;
    std::uint32_t keysym;
};
constexpr StandIn leftControl{37, "LCTL", XKB_KEY_Control_L};
constexpr StandIn leftAlt{64, "LALT", XKB_KEY_Alt_L};
constexpr StandIn rightShift{62, "RTSH", XKB_KEY_Shift_R};
constexpr StandIn rightControl{105, "RCTL", XKB_KEY_Control_R};
constexpr StandIn rightAlt{108, "RALT", XKB_KEY_Alt_R};
constexpr StandIn rightSuper{134, "RWIN", XKB_KEY_Super_R};
constexpr StandIn fnKey{472, "I472", XKB_KEY_XF86Fn};
constexpr StandIn standIns[] = {leftControl, leftAlt,    rightShift, rightControl,
                                rightAlt,    rightSuper, fnKey};

} // namespace

std::vector<std::uint32_t> keysOf(core::Shortcut shortcut) {
    using core::Shortcut;
    switch (shortcut) {
    case Shortcut::fn:
        return {fnKey.keycode};
    case Shortcut::rightOption:
        return {rightAlt.keycode};
    case Shortcut::rightCommand:
        return {rightSuper.keycode};
    case Shortcut::rightControl:
        return {rightControl.keycode};
    case Shortcut::rightShift:
        return {rightShift.keycode};
    case Shortcut::controlOption:
        return {leftControl.keycode, leftAlt.keycode};
    }
    return {};
}

const char* preferredTrigger(core::Shortcut shortcut) {
    using core::Shortcut;
    switch (shortcut) {
    case Shortcut::fn:
        return "XF86Fn";
    case Shortcut::rightOption:
        return "Alt_R";
    case Shortcut::rightCommand:
        return "Super_R";
    case Shortcut::rightControl:
        return "Control_R";
    case Shortcut::rightShift:
        return "Shift_R";
    case Shortcut::controlOption:
        return "CTRL+Alt_L";
    }
    return "";
}

PortalKeySource::PortalKeySource(BusSource bus, Log log, PortalKeySettings settings)
    : busSource_(std::move(bus)), log_(std::move(log)), settings_(std::move(settings)),
      cancellable_(Ref<GCancellable>::adopt(g_cancellable_new())) {}

PortalKeySource::~PortalKeySource() {
    changed_ = nullptr;
    stop();
    g_cancellable_cancel(cancellable_.get());
}

namespace {

struct Call {
    PortalKeySource* self;
    unsigned generation;
    void (*failed)(PortalKeySource*, unsigned generation);
};

} // namespace

// A request the portal refuses outright gets no response: what waits for one stops waiting.
void PortalKeySource::call(const char* method, GVariant* parameters,
                           void (*failed)(PortalKeySource*, unsigned)) {
    g_dbus_connection_call(
        bus_.get(), portalName, portalPath, shortcutsInterface, method, parameters,
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, cancellable_.get(),
        [](GObject* bus, GAsyncResult* result, gpointer data) {
            auto* call = static_cast<Call*>(data);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
            if (reply) {
                g_variant_unref(reply);
            } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                runGuarded([call] { call->failed(call->self, call->generation); });
            }
            g_clear_error(&error);
            delete call;
        },
        new Call{this, generation_, failed});
}

bool PortalKeySource::bindable() const {
    return shortcut_ && (!settings_.bindable || settings_.bindable(*shortcut_));
}

bool PortalKeySource::available() {
    if (!started_ || !bus_.get() || g_dbus_connection_is_closed(bus_.get()) || session_.empty() ||
        !shortcut_) {
        return false;
    }
    return heard_ || (bound_ && bindable());
}

std::string PortalKeySource::whyNotHeard() {
    if (available()) {
        return {};
    }
    if (!started_ || !shortcut_) {
        return "the shortcut portal binds the shortcut once the host configures one";
    }
    if (!bus_.get() || g_dbus_connection_is_closed(bus_.get())) {
        return "the session bus was lost";
    }
    if (opening_ || binding_) {
        return "the shortcut portal has not answered the binding of the push-to-talk shortcut "
               "yet: its dialog may be waiting for the user to confirm it";
    }
    if (failed_) {
        return "the shortcut portal could not bind the push-to-talk shortcut (GNOME's binds "
               "shortcuts only for a program whose desktop entry, " +
               (settings_.appId.empty() ? std::string("named by its application id")
                                        : settings_.appId + ".desktop") +
               ", is installed): the host's next permissions prompt asks again";
    }
    if (dismissed_) {
        return "the user dismissed the shortcut portal's dialog: the host's next permissions "
               "prompt shows it again";
    }
    if (session_.empty()) {
        return "the shortcut portal opened no session: the host's next permissions prompt asks "
               "again";
    }
    if (bound_ && !bindable()) {
        return settings_.unbindable;
    }
    return "the shortcut portal bound no key to the push-to-talk shortcut: bind \"Push to talk\" "
           "in the desktop's settings, and it is heard from then on";
}

bool PortalKeySource::offered() {
    GDBusConnection* bus = started_ ? bus_.get() : (busSource_ ? busSource_() : nullptr);
    if (!bus || g_dbus_connection_is_closed(bus)) {
        return false;
    }
    if (started_ && (!session_.empty() || opening_)) {
        return true;
    }
    // The frontend offers the interface only when a backend of this desktop implements it.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, portalName, portalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", shortcutsInterface, "version"), G_VARIANT_TYPE("(v)"),
        // Asking whether keys can be watched starts no service: a portal that is not running
        // does not serve now.
        G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMs, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    // The same portal refused this shortcut before: it does not serve it now either.
    return !(refusedShortcut_ && refusedShortcut_ == shortcut_ && !refusedBy_.empty() &&
             portalOwner(bus) == refusedBy_);
}

std::string PortalKeySource::portalOwner(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", portalName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, nullptr);
    std::string owner;
    if (reply) {
        const gchar* name = nullptr;
        g_variant_get(reply, "(&s)", &name);
        owner = name ? name : "";
        g_variant_unref(reply);
    }
    return owner;
}

void PortalKeySource::takeShortcuts(GVariant* shortcuts) {
    // A shortcut counts as bound where the portal names the keys that trigger it: GNOME's and
    // KDE's portals list a shortcut the user left without keys with no trigger, or an empty
    // one.
    bool holds = false;
    if (shortcuts && g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, shortcuts);
        const gchar* id = nullptr;
        GVariant* properties = nullptr;
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
            const gchar* trigger = nullptr;
            if (std::string_view(id) == shortcutId &&
                g_variant_lookup(properties, "trigger_description", "&s", &trigger) && trigger &&
                *trigger) {
                holds = true;
            }
            g_variant_unref(properties);
        }
    }
    // The chain keeps this route while it is chosen, bound or not: the session stays open, so
    // that the user's binding in the desktop's settings reaches it.
    if (holds) {
        bound_ = true;
        refusedBy_.clear();
        refusedShortcut_.reset();
    } else {
        // The user took the keys away in the desktop's settings: what was heard is no more.
        bound_ = false;
        heard_ = false;
        const bool again = refusedBy_ == owner_ && refusedShortcut_ == shortcut_;
        refusedBy_ = owner_;
        refusedShortcut_ = shortcut_;
        if (!again && log_) {
            log_(core::LogLevel::warn, notBoundMessage);
        }
    }
}

bool PortalKeySource::start(Sink sink) {
    sink_ = std::move(sink);
    if (started_) {
        return true;
    }
    if (!offered()) {
        sink_ = nullptr;
        return false;
    }
    bus_ = Ref<GDBusConnection>::retain(busSource_());
    started_ = true;
    shortcutSignals_ = g_dbus_connection_signal_subscribe(
        bus_.get(), portalName, shortcutsInterface, nullptr, portalPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &PortalKeySource::onSignal, this, nullptr);
    ownerWatch_ = g_bus_watch_name_on_connection(
        bus_.get(), portalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
            runGuarded([self, owner] {
                static_cast<PortalKeySource*>(self)->appeared(owner ? owner : "");
            });
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
            runGuarded([self] { static_cast<PortalKeySource*>(self)->vanished(); });
        },
        this, nullptr);
    openSession();
    return true;
}

void PortalKeySource::stop() {
    release();
    if (!bus_.get()) {
        started_ = false;
        sink_ = nullptr;
        return;
    }
    closeSession();
    if (shortcutSignals_) {
        g_dbus_connection_signal_unsubscribe(bus_.get(), shortcutSignals_);
        shortcutSignals_ = 0;
    }
    for (guint id : responseSignals_) {
        g_dbus_connection_signal_unsubscribe(bus_.get(), id);
    }
    responseSignals_.clear();
    if (ownerWatch_) {
        g_bus_unwatch_name(ownerWatch_);
        ownerWatch_ = 0;
    }
    present_ = false;
    started_ = false;
    sink_ = nullptr;
    bus_.reset();
}

std::vector<std::uint32_t> PortalKeySource::keysHeld() {
    return held_;
}

std::optional<core::KeyDescription> PortalKeySource::describe(std::uint32_t keycode) {
    for (const StandIn& key : standIns) {
        if (key.keycode == keycode) {
            return core::KeyDescription{key.name, key.keysym};
        }
    }
    return std::nullopt;
}

void PortalKeySource::want(std::optional<core::Shortcut> shortcut, bool) {
    if (shortcut == shortcut_) {
        return;
    }
    release();
    shortcut_ = shortcut;
    if (started_) {
        // A session binds its shortcuts once: a new shortcut takes a new session.
        closeSession();
        openSession();
    }
}

void PortalKeySource::askToServe() {
    if (started_ && !bound_ && !heard_ && !binding_) {
        closeSession();
        openSession();
    }
}

namespace {

struct Expected {
    PortalKeySource* self;
    GDBusConnection* bus;
    guint id = 0;
    std::function<void(guint32, GVariant*)> done;
};

} // namespace

void PortalKeySource::expectResponse(const std::string& path,
                                     std::function<void(guint32, GVariant*)> done) {
    auto* expected = new Expected{this, bus_.get(), 0, std::move(done)};
    expected->id = g_dbus_connection_signal_subscribe(
        bus_.get(), portalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            auto* e = static_cast<Expected*>(data);
            guint32 code = 2;
            GVariant* results = nullptr;
            if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
                g_variant_get(parameters, "(u@a{sv})", &code, &results);
            }
            auto handler = std::move(e->done);
            PortalKeySource* self = e->self;
            std::erase(self->responseSignals_, e->id);
            // Frees `e`.
            g_dbus_connection_signal_unsubscribe(e->bus, e->id);
            runGuarded([&] { handler(code, results); });
            if (results) {
                g_variant_unref(results);
            }
        },
        expected, [](gpointer data) { delete static_cast<Expected*>(data); });
    responseSignals_.push_back(expected->id);
}

void PortalKeySource::openSession() {
    unsigned generation = ++generation_;
    opening_ = true;
    if (settings_.appId.empty()) {
        createSession();
        return;
    }
    // The portal learns who calls before the first request of the connection: it binds
    // shortcuts for that application id. An id registered already (by the paste keystroke's
    // portal session on the same connection) is answered alike; a portal without the registry,
    // or that refuses the id, gets the session all the same.
    struct Registering {
        PortalKeySource* self;
        unsigned generation;
    };
    g_dbus_connection_call(
        bus_.get(), portalName, portalPath, "org.freedesktop.host.portal.Registry", "Register",
        g_variant_new("(sa{sv})", settings_.appId.c_str(), nullptr), nullptr,
        G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, cancellable_.get(),
        [](GObject* bus, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Registering> registering(static_cast<Registering*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (reply) {
                g_variant_unref(reply);
            }
            g_clear_error(&error);
            if (cancelled) {
                return;
            }
            PortalKeySource* self = registering->self;
            const unsigned asked = registering->generation;
            runGuarded([self, asked] {
                if (asked == self->generation_ && self->started_) {
                    self->createSession();
                }
            });
        },
        new Registering{this, generation});
}

void PortalKeySource::request(const char* method,
                              const std::function<GVariant*(GVariantBuilder*)>& parameters,
                              std::function<void(guint32, GVariant*)> answered,
                              void (*failed)(PortalKeySource*, unsigned)) {
    const unsigned generation = generation_;
    const std::string token = "pluvokeys" + std::to_string(++tokens_);
    // Expected before the call is made: the portal may answer before the call returns.
    expectResponse(
        requestPath(bus_.get(), token),
        [this, generation, answered = std::move(answered)](guint32 code, GVariant* results) {
            if (generation == generation_) {
                answered(code, results);
            }
        });
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    call(method, parameters(&options), failed);
}

void PortalKeySource::createSession() {
    request(
        "CreateSession",
        [this](GVariantBuilder* options) {
            g_variant_builder_add(
                options, "{sv}", "session_handle_token",
                g_variant_new_string(("pluvokeys_session" + std::to_string(tokens_)).c_str()));
            return g_variant_new("(a{sv})", options);
        },
        [this](guint32 code, GVariant* results) {
            opening_ = false;
            if (code != 0 || !results) {
                return;
            }
            const gchar* handle = nullptr;
            if (g_variant_lookup(results, "session_handle", "&s", &handle) && handle) {
                session_ = handle;
                bind();
            }
        },
        [](PortalKeySource* self, unsigned asked) {
            if (asked == self->generation_) {
                self->opening_ = false;
            }
        });
}

void PortalKeySource::bind() {
    if (!shortcut_ || session_.empty()) {
        return;
    }
    binding_ = true;
    dismissed_ = false;
    failed_ = false;
    request(
        "BindShortcuts",
        [this](GVariantBuilder* options) {
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&properties, "{sv}", "description",
                                  g_variant_new_string("Push to talk"));
            g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                                  g_variant_new_string(preferredTrigger(*shortcut_)));
            GVariantBuilder shortcuts;
            g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
            g_variant_builder_add(&shortcuts, "(sa{sv})", shortcutId, &properties);
            return g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &shortcuts, "", options);
        },
        [this](guint32 code, GVariant* results) {
            binding_ = false;
            // An answer that names the session's shortcuts tells what is bound, whatever its
            // code: GNOME's portal of GNOME 48 answers its bindings with code 2, the shortcuts
            // with it.
            GVariant* shortcuts =
                results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                        : nullptr;
            if (!shortcuts && code != 0) {
                bound_ = false; // dismissed, or failed: a prompt asks again
                dismissed_ = code == 1;
                failed_ = code != 1;
                return;
            }
            // A binding that succeeds may still leave the shortcut out. KDE's newer portals
            // answer a binding made in their dialog without the shortcuts: they are asked for.
            if (!shortcuts) {
                list();
                return;
            }
            takeShortcuts(shortcuts);
            g_variant_unref(shortcuts);
        },
        [](PortalKeySource* self, unsigned asked) {
            if (asked == self->generation_) {
                self->binding_ = false;
            }
        });
}

void PortalKeySource::list() {
    binding_ = true;
    request(
        "ListShortcuts",
        [this](GVariantBuilder* options) {
            return g_variant_new("(oa{sv})", session_.c_str(), options);
        },
        [this](guint32 code, GVariant* results) {
            binding_ = false;
            GVariant* shortcuts =
                code == 0 && results
                    ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                    : nullptr;
            takeShortcuts(shortcuts);
            if (shortcuts) {
                g_variant_unref(shortcuts);
            }
        },
        [](PortalKeySource* self, unsigned asked) {
            if (asked == self->generation_) {
                self->binding_ = false;
                self->takeShortcuts(nullptr);
            }
        });
}

void PortalKeySource::closeSession() {
    ++generation_;
    if (!session_.empty() && bus_.get()) {
        g_dbus_connection_call(bus_.get(), portalName, session_.c_str(),
                               "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, nullptr, nullptr);
    }
    session_.clear();
    bound_ = false;
    heard_ = false;
    dismissed_ = false;
    failed_ = false;
    binding_ = false;
    opening_ = false;
}

void PortalKeySource::press() {
    if (!held_.empty() || !shortcut_) {
        return;
    }
    held_ = keysOf(*shortcut_);
    for (std::uint32_t keycode : held_) {
        if (sink_) {
            sink_({keycode, core::RawKey::Action::press});
        }
    }
}

void PortalKeySource::release() {
    std::vector<std::uint32_t> held;
    held.swap(held_);
    for (auto key = held.rbegin(); key != held.rend(); ++key) {
        if (sink_) {
            sink_({*key, core::RawKey::Action::release});
        }
    }
}

void PortalKeySource::appeared(const std::string& owner) {
    present_ = true;
    owner_ = owner;
    // A portal that came back (started again on demand) gets a new session.
    if (started_ && session_.empty() && !opening_) {
        openSession();
    }
}

void PortalKeySource::vanished() {
    if (!started_ || !present_) {
        return;
    }
    present_ = false;
    owner_.clear();
    releases_ = false;
    // The portal is gone with its session: what it held is let go.
    release();
    session_.clear();
    bound_ = false;
    heard_ = false;
    dismissed_ = false;
    failed_ = false;
    binding_ = false;
    opening_ = false;
    ++generation_;
    if (changed_) {
        changed_();
    }
}

void PortalKeySource::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* signal, GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalKeySource*>(data);
    runGuarded([self, signal, parameters] {
        // The user changed the session's shortcuts in the desktop's settings.
        if (std::string_view(signal) == "ShortcutsChanged") {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) {
                return;
            }
            const gchar* session = nullptr;
            GVariant* shortcuts = nullptr;
            g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &shortcuts);
            if (self->session_ == session) {
                self->takeShortcuts(shortcuts);
            }
            g_variant_unref(shortcuts);
            return;
        }
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
            return;
        }
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
        if (self->session_ != session || std::string_view(id) != shortcutId) {
            return;
        }
        if (std::string_view(signal) == "Activated") {
            // Heard: whatever the binding's answer said, the shortcut reaches the helper.
            self->heard_ = true;
            self->refusedBy_.clear();
            self->refusedShortcut_.reset();
            // GNOME 48's portal reports presses and never a release: there a press lets go
            // of the shortcut a press took, so that it is not held for good.
            if (!self->held_.empty() && !self->releases_) {
                self->release();
            } else {
                self->press();
            }
        } else if (std::string_view(signal) == "Deactivated") {
            self->releases_ = true;
            self->release();
        }
    });
}

} // namespace pluvo::helper::portal
