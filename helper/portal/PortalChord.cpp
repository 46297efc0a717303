#include "PortalChord.hpp"

#include "Requests.hpp"
#include "pluvo/core/Files.hpp"

#include <cstdlib>
#include <deque>
#include <glib/gstdio.h>
#include <vector>

namespace pluvo::helper::portal {

namespace {

constexpr const char* remoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* registry = "org.freedesktop.host.portal.Registry";

// The portal's device types and modes.
constexpr std::uint32_t keyboardDevice = 1;
constexpr std::uint32_t persistUntilRevoked = 2;

// A restore token is a short printable string (a UUID from current portals).
constexpr std::size_t tokenLimit = 512;

bool isTokenText(std::string_view token) {
    if (token.empty() || token.size() > tokenLimit) {
        return false;
    }
    for (char c : token) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace

std::optional<std::filesystem::path> defaultTokenFile() {
    std::filesystem::path state;
    if (const char* dir = std::getenv("XDG_STATE_HOME"); dir && *dir == '/') {
        state = dir;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        state = std::filesystem::path(home) / ".local" / "state";
    } else {
        return std::nullopt;
    }
    return state / "pluvo-helper" / "remote-desktop-token";
}

// One asynchronous call in flight: its continuation and a weak hold on the chord.
struct PortalChord::Call {
    std::weak_ptr<PortalChord*> owner;
    std::function<void(GVariant*)> done;
};

PortalChord::PortalChord(GDBusConnection* bus, PortalSettings settings)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), settings_(std::move(settings)),
      self_(std::make_shared<PortalChord*>(this)) {
    nameWatch_ = g_bus_watch_name_on_connection(
        bus_, portalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            static_cast<PortalChord*>(self)->portalAppeared();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<PortalChord*>(self)->portalVanished();
        },
        this, nullptr);
}

PortalChord::~PortalChord() {
    *self_ = nullptr;
    dropRequest();
    if (sessionClosed_) {
        g_dbus_connection_signal_unsubscribe(bus_, sessionClosed_);
    }
    if (state_ == State::started) {
        g_dbus_connection_call(bus_, portalName, sessionHandle_.c_str(),
                               "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, nullptr, nullptr);
    }
    if (nameWatch_) {
        g_bus_unwatch_name(nameWatch_);
    }
    g_object_unref(bus_);
}

// -- the portal on the bus --------------------------------------------------------------------

void PortalChord::portalAppeared() {
    portalPresent_ = true;
    // The interface version says whether sessions can be restored.
    call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", remoteDesktop, "version"),
         [this](GVariant* reply) {
             if (!reply) {
                 return;
             }
             GVariant* boxed = nullptr;
             g_variant_get(reply, "(v)", &boxed);
             if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) {
                 version_ = g_variant_get_uint32(boxed);
             }
             if (boxed) {
                 g_variant_unref(boxed);
             }
             if (version_ >= 2 && state_ == State::idle && keptToken()) {
                 start(false);
             }
         });
}

void PortalChord::portalVanished() {
    const bool was = portalPresent_;
    portalPresent_ = false;
    registered_ = false;
    version_ = 0;
    if (was && state_ != State::idle) {
        end(endedMessage);
    }
}

// -- starting a session -----------------------------------------------------------------------

void PortalChord::prompt() {
    if (state_ != State::idle) {
        return;
    }
    start(true);
}

void PortalChord::start(bool interactive) {
    state_ = State::starting;
    interactive_ = interactive;
    ++attempt_;
    if (registered_) {
        createSession();
        return;
    }
    // Portals from 1.21 on want host applications to name themselves before their first
    // request; older ones do not know the interface, which is fine.
    const std::uint64_t attempt = attempt_;
    call(registry, "Register", g_variant_new("(sa{sv})", settings_.appId.c_str(), nullptr),
         [this, attempt](GVariant*) {
             if (attempt != attempt_ || state_ != State::starting) {
                 return;
             }
             registered_ = true;
             createSession();
         });
}

void PortalChord::createSession() {
    const std::string token = nextToken();
    const std::string sessionToken = nextToken();
    awaitResponse(token, [this](std::uint32_t response, GVariant* results) {
        const char* handle = nullptr;
        if (response != 0 || !g_variant_lookup(results, "session_handle", "&s", &handle) ||
            !g_variant_is_object_path(handle)) {
            fail(response == 0 ? unansweredMessage : refusedMessage);
            return;
        }
        sessionHandle_ = handle;
        sessionClosed_ = g_dbus_connection_signal_subscribe(
            bus_, portalName, "org.freedesktop.portal.Session", "Closed", handle, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               gpointer self) {
                auto* chord = static_cast<PortalChord*>(self);
                if (chord->state_ != State::idle) {
                    chord->end(endedMessage);
                }
            },
            this, nullptr);
        selectDevices();
    });
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(sessionToken.c_str()));
    request("CreateSession", g_variant_new("(a{sv})", &options));
}

void PortalChord::selectDevices() {
    const std::string token = nextToken();
    awaitResponse(token, [this](std::uint32_t response, GVariant*) {
        if (response != 0) {
            fail(refusedMessage);
            return;
        }
        startSession();
    });
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(keyboardDevice));
    if (version_ >= 2) {
        g_variant_builder_add(&options, "{sv}", "persist_mode",
                              g_variant_new_uint32(persistUntilRevoked));
        if (std::optional<std::string> kept = keptToken()) {
            g_variant_builder_add(&options, "{sv}", "restore_token",
                                  g_variant_new_string(kept->c_str()));
        }
    }
    request("SelectDevices", g_variant_new("(oa{sv})", sessionHandle_.c_str(), &options));
}

void PortalChord::startSession() {
    const std::string token = nextToken();
    awaitResponse(token, [this](std::uint32_t response, GVariant* results) {
        if (response != 0) {
            fail(refusedMessage);
            return;
        }
        started(results);
    });
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    request("Start", g_variant_new("(osa{sv})", sessionHandle_.c_str(), "", &options));
    // The user decides in their own time: the answer to a dialog (which even a restore may
    // show) is waited for without bound.
    if (responseTimer_) {
        g_source_remove(responseTimer_);
        responseTimer_ = 0;
    }
}

void PortalChord::started(GVariant* results) {
    std::uint32_t devices = 0;
    if (!g_variant_lookup(results, "devices", "u", &devices) || !(devices & keyboardDevice)) {
        fail(refusedMessage);
        return;
    }
    const char* token = nullptr;
    if (g_variant_lookup(results, "restore_token", "&s", &token) && isTokenText(token)) {
        keepToken(token);
    }
    state_ = State::started;
}

void PortalChord::fail(std::string_view message) {
    // A token that could not bring a session back is of no further use.
    if (message == refusedMessage) {
        forgetToken();
    }
    end(message);
}

void PortalChord::end(std::string_view message) {
    const bool wasStarted = state_ == State::started;
    dropRequest();
    if (sessionClosed_) {
        g_dbus_connection_signal_unsubscribe(bus_, sessionClosed_);
        sessionClosed_ = 0;
    }
    if (!sessionHandle_.empty() && portalPresent_) {
        // Whatever stands of the session goes; a closed one answers with an error, ignored.
        g_dbus_connection_call(bus_, portalName, sessionHandle_.c_str(),
                               "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, nullptr, nullptr);
    }
    sessionHandle_.clear();
    keysToSend_.clear();
    sendingKeys_ = false;
    state_ = State::idle;
    ++attempt_;
    // A silent restore that fails is not the user's concern; anything they asked for or
    // relied on is.
    if (wasStarted || interactive_) {
        if (settings_.log) {
            settings_.log(core::LogLevel::warn, message);
        }
    }
}

// -- posting ----------------------------------------------------------------------------------

bool PortalChord::canPost() {
    return state_ == State::started && portalPresent_;
}

bool PortalChord::post(core::ChordKeys keys) {
    if (!canPost()) {
        return false;
    }
    std::vector<std::uint32_t> modifiers;
    std::uint32_t key = keyV;
    switch (keys) {
    case core::ChordKeys::controlV:
    case core::ChordKeys::controlShiftV:
        modifiers.push_back(keyLeftControl);
        if (keys == core::ChordKeys::controlShiftV) {
            modifiers.push_back(keyLeftShift);
        }
        if (settings_.keyOfV) {
            key = settings_.keyOfV().value_or(keyV);
        }
        break;
    case core::ChordKeys::shiftInsert:
        modifiers.push_back(keyLeftShift);
        key = keyInsert;
        break;
    }
    // The portal handles calls on threads of its own: a call sent before the last one was
    // answered may overtake it. So each key goes out once the one before it was taken.
    for (std::uint32_t modifier : modifiers) {
        keysToSend_.push_back({modifier, true});
    }
    keysToSend_.push_back({key, true});
    keysToSend_.push_back({key, false});
    for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier) {
        keysToSend_.push_back({*modifier, false});
    }
    if (!sendingKeys_) {
        sendNextKey();
    }
    return true;
}

void PortalChord::sendNextKey() {
    if (keysToSend_.empty() || sessionHandle_.empty()) {
        keysToSend_.clear();
        sendingKeys_ = false;
        return;
    }
    sendingKeys_ = true;
    const auto [code, press] = keysToSend_.front();
    keysToSend_.pop_front();
    // A key that fails is passed over: the releases after it must still go out.
    call(remoteDesktop, "NotifyKeyboardKeycode",
         g_variant_new("(oa{sv}iu)", sessionHandle_.c_str(), nullptr,
                       static_cast<std::int32_t>(code), press ? 1u : 0u),
         [this, attempt = attempt_](GVariant*) {
             if (attempt == attempt_) {
                 sendNextKey();
             }
         });
}

// -- D-Bus ------------------------------------------------------------------------------------

void PortalChord::call(const char* interface, const char* method, GVariant* parameters,
                       std::function<void(GVariant*)> done) {
    auto* pending = new Call{self_, std::move(done)};
    g_dbus_connection_call(
        bus_, portalName, portalPath, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> pending(static_cast<Call*>(data));
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            auto owner = pending->owner.lock();
            if (owner && *owner && pending->done) {
                pending->done(reply);
            }
            if (reply) {
                g_variant_unref(reply);
            }
        },
        pending);
}

void PortalChord::request(const char* method, GVariant* parameters) {
    call(remoteDesktop, method, parameters, [this, attempt = attempt_](GVariant* reply) {
        if (!reply && attempt == attempt_ && state_ == State::starting) {
            fail(unansweredMessage);
        }
    });
}

void PortalChord::awaitResponse(const std::string& token,
                                std::function<void(std::uint32_t, GVariant*)> done) {
    dropRequest();
    struct Waiting {
        PortalChord* chord;
        std::uint64_t attempt;
        std::function<void(std::uint32_t, GVariant*)> done;
    };
    auto* waiting = new Waiting{this, attempt_, std::move(done)};
    response_ = g_dbus_connection_signal_subscribe(
        bus_, portalName, "org.freedesktop.portal.Request", "Response",
        requestPath(bus_, token).c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            auto* waiting = static_cast<Waiting*>(data);
            PortalChord* chord = waiting->chord;
            if (waiting->attempt != chord->attempt_ || chord->state_ != State::starting ||
                !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
                return;
            }
            std::uint32_t response = 2;
            GVariant* results = nullptr;
            g_variant_get(parameters, "(u@a{sv})", &response, &results);
            // The handler may subscribe the next request, which drops this one: keep what it
            // needs until it returns.
            auto done = waiting->done;
            chord->dropRequest();
            done(response, results);
            g_variant_unref(results);
        },
        waiting, [](gpointer data) { delete static_cast<Waiting*>(data); });
    // A request that needs no user's answer comes back promptly or not at all.
    responseTimer_ = g_timeout_add(
        static_cast<guint>(requestLimit * 1000),
        [](gpointer self) -> gboolean {
            auto* chord = static_cast<PortalChord*>(self);
            chord->responseTimer_ = 0;
            chord->fail(unansweredMessage);
            return G_SOURCE_REMOVE;
        },
        this);
}

void PortalChord::dropRequest() {
    if (response_) {
        g_dbus_connection_signal_unsubscribe(bus_, response_);
        response_ = 0;
    }
    if (responseTimer_) {
        g_source_remove(responseTimer_);
        responseTimer_ = 0;
    }
}

std::string PortalChord::nextToken() {
    return "pluvo" + std::to_string(++tokens_);
}

// -- the restore token ------------------------------------------------------------------------

std::optional<std::string> PortalChord::keptToken() const {
    if (!settings_.tokenFile) {
        return std::nullopt;
    }
    core::SmallFile file = core::readSmallFile(*settings_.tokenFile, tokenLimit + 2);
    if (file.status != core::SmallFile::Status::read) {
        return std::nullopt;
    }
    std::string token = trimmed(std::move(file.bytes));
    if (!isTokenText(token)) {
        return std::nullopt;
    }
    return token;
}

void PortalChord::keepToken(const std::string& token) {
    if (!settings_.tokenFile) {
        return;
    }
    const std::filesystem::path directory = settings_.tokenFile->parent_path();
    if (g_mkdir_with_parents(directory.c_str(), 0700) != 0) {
        return;
    }
    core::replaceFile(*settings_.tokenFile, token + "\n");
}

void PortalChord::forgetToken() {
    if (settings_.tokenFile) {
        g_unlink(settings_.tokenFile->c_str());
    }
}

} // namespace pluvo::helper::portal
