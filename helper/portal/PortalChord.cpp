/*
 * Posts key chords through the desktop portal's RemoteDesktop interface. It watches the portal's
 * bus name and reads its properties on each appearance. When a keyboard is offered, it starts a
 * session either because the user prompted or silently from a restore token kept in a file.
 * Starting runs Register (once per appearance), CreateSession, SelectDevices and Start, each
 * answered by a Request Response signal. attempt_ makes late answers stale, and a timer fails
 * every request except Start. Once started, post queues the chord's keys and sends them one call
 * at a time.
 */
#include "PortalChord.hpp"

#include "Requests.hpp"
#include "loop/MainQueue.hpp"
#include "pluvo/core/Files.hpp"

#include <cmath>
#include <cstdlib>
#include <deque>
#include <glib/gstdio.h>
#include <utility>
#include <vector>

namespace pluvo::helper::portal {

namespace {

constexpr const char* remoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* registry = "org.freedesktop.host.portal.Registry";

// The portal's device types and modes.
constexpr std::uint32_t keyboardDevice = 1;
// Asked of SelectDevices from interface version 2 on, so that Start can return a restore token.
constexpr std::uint32_t persistUntilRevoked = 2;

// A restore token is a short printable string (a UUID from current portals).
constexpr std::size_t tokenLimit = 512;

// Accepts 1 to 512 visible ASCII characters. Spaces, control bytes and every byte above '~', which
// includes all UTF-8 multibyte bytes, reject the token.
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

// Only trailing newlines, carriage returns and spaces are removed, so a file written by keepToken
// as token plus "\n" reads back as the token.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace

// A relative or empty XDG_STATE_HOME or HOME counts as unset. For example, HOME=/h with no
// XDG_STATE_HOME gives /h/.local/state/pluvo-helper/remote-desktop-token.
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
    // This shares self_, which the destructor nulls and then releases, so a reply arriving after
    // destruction finds no owner and skips done.
    std::weak_ptr<PortalChord*> owner;
    std::function<void(GVariant*)> done;
};

PortalChord::PortalChord(GDBusConnection* bus, PortalSettings settings, GMainContext* context)
    : bus_(Ref<GDBusConnection>::retain(bus)), settings_(std::move(settings)), own_(context),
      self_(std::make_shared<PortalChord*>(this)) {
    // Subscribed inside own_.within, like every call and subscription here, so the callbacks are
    // tied to the chord's own context.
    own_.within([this] {
        nameWatch_ = g_bus_watch_name_on_connection(
            bus_.get(), portalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                runGuarded([self] { static_cast<PortalChord*>(self)->portalAppeared(); });
            },
            [](GDBusConnection*, const gchar*, gpointer self) {
                runGuarded([self] { static_cast<PortalChord*>(self)->portalVanished(); });
            },
            this, nullptr);
    });
}

// Nulling *self_ first stops the continuations of calls still in flight. Close is sent only for a
// started session.
PortalChord::~PortalChord() {
    *self_ = nullptr;
    dropRequest();
    pauseTimer_.reset();
    if (sessionClosed_) {
        g_dbus_connection_signal_unsubscribe(bus_.get(), sessionClosed_);
    }
    if (state_ == State::started) {
        closeSession(sessionHandle_);
    }
    if (nameWatch_) {
        g_bus_unwatch_name(nameWatch_);
    }
}

void PortalChord::closeSession(const std::string& handle) {
    // Whatever stands of the session goes; a closed one answers with an error, ignored.
    g_dbus_connection_call(bus_.get(), portalName, handle.c_str(), "org.freedesktop.portal.Session",
                           "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, callTimeoutMs,
                           nullptr, nullptr, nullptr);
}

// -- the portal on the bus --------------------------------------------------------------------

void PortalChord::portalAppeared() {
    presence_ = Presence::asking;
    // Whether the remote desktop offers a keyboard, and whether sessions can be restored. The
    // answer counts only for this appearance: a portal that came and went before (one the bus
    // started for a toolkit and that was ended) answers late, or with an error, and must not
    // speak for its successor.
    const std::uint64_t appearance = ++appearances_;
    call("org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", remoteDesktop),
         [this, appearance](GVariant* reply) {
             // A reply meant for an earlier appearance, or one arriving after the portal vanished,
             // is dropped.
             if (presence_ != Presence::asking || appearance != appearances_) {
                 return;
             }
             std::uint32_t devices = 0;
             // A failed call leaves devices at 0, so the portal counts as having no keyboard, and
             // version_ keeps its previous value.
             if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{sv})"))) {
                 GVariant* properties = g_variant_get_child_value(reply, 0);
                 g_variant_lookup(properties, "version", "u", &version_);
                 g_variant_lookup(properties, "AvailableDeviceTypes", "u", &devices);
                 g_variant_unref(properties);
             }
             presence_ = devices & keyboardDevice ? Presence::keyboard : Presence::noKeyboard;
             // A standing prompt starts an interactive session. Otherwise a version 2 portal with
             // a readable kept token is restored silently.
             if (presence_ == Presence::keyboard && state_ == State::idle && promptStanding_) {
                 start(true);
             } else if (presence_ == Presence::keyboard && version_ >= 2 && state_ == State::idle &&
                        keptToken()) {
                 start(false);
             }
         });
}

void PortalChord::portalVanished() {
    // Only a portal whose appearance was seen counts, so a vanish notice for a name never seen
    // ends nothing.
    const bool was = presence_ != Presence::unknown && presence_ != Presence::absent;
    presence_ = Presence::absent;
    registered_ = false;
    version_ = 0;
    if (was && state_ != State::idle) {
        // The bus can tell of the old portal's leaving after the user's prompt already went
        // to its successor (the session's end came first): that prompt stands.
        end(endedMessage);
    }
}

// Also true while the portal is unknown or being asked, so a portal still being queried counts as
// offered.
bool PortalChord::offered() {
    return presence_ != Presence::absent && presence_ != Presence::noKeyboard;
}

// An interactive start waits on the user without bound, so it counts as settled. A silent restore
// does not.
bool PortalChord::settling() const {
    return presence_ == Presence::unknown || presence_ == Presence::asking ||
           (state_ == State::starting && !interactive_);
}

void PortalChord::settle(double limit) {
    own_.waitUntil([this] { return !settling(); }, limit);
}

// -- starting a session -----------------------------------------------------------------------

void PortalChord::prompt() {
    // A prompt made while a start is under way is only marked as standing. That start is left to
    // finish, and a later appearance with a keyboard can start interactively.
    if (state_ == State::started) {
        return;
    }
    promptStanding_ = true;
    if (state_ != State::idle) {
        return;
    }
    start(true);
}

void PortalChord::start(bool interactive) {
    state_ = State::starting;
    interactive_ = interactive;
    // Bumping attempt_ turns every answer from an earlier start stale.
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
             // The Register reply is used whether it succeeded or failed. Only a newer attempt or
             // an ended start stops the chain.
             if (attempt != attempt_ || state_ != State::starting) {
                 return;
             }
             registered_ = true;
             createSession();
         });
}

void PortalChord::createSession() {
    // Chosen tokens make each request's object path known before the call, so the Response
    // subscription in awaitResponse is in place before the request is sent.
    const std::string token = nextToken();
    const std::string sessionToken = nextToken();
    awaitResponse(token, [this](std::uint32_t response, GVariant* results) {
        const char* handle = nullptr;
        // A nonzero response counts as refused. A success without a valid session handle counts as
        // unanswered.
        if (response != 0 || !g_variant_lookup(results, "session_handle", "&s", &handle) ||
            !g_variant_is_object_path(handle)) {
            fail(response == 0 ? unansweredMessage : refusedMessage);
            return;
        }
        sessionHandle_ = handle;
        own_.within([this, handle] {
            sessionClosed_ = g_dbus_connection_signal_subscribe(
                bus_.get(), portalName, "org.freedesktop.portal.Session", "Closed", handle, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant*, gpointer self) {
                    runGuarded([self] {
                        auto* chord = static_cast<PortalChord*>(self);
                        // A Closed signal that arrives after the chord has already ended is
                        // ignored.
                        if (chord->state_ != State::idle) {
                            chord->end(endedMessage);
                        }
                    });
                },
                this, nullptr);
        });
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
    // Persistence and restore tokens exist only from version 2. The kept token is read afresh from
    // the file each time.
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
    // The empty string is the parent window identifier in the portal's Start signature.
    request("Start", g_variant_new("(osa{sv})", sessionHandle_.c_str(), "", &options));
    // The user decides in their own time: the answer to a dialog (which even a restore may
    // show) is waited for without bound.
    responseTimer_.reset();
}

void PortalChord::started(GVariant* results) {
    std::uint32_t devices = 0;
    // A session without the keyboard device counts as refused, which also forgets the kept token.
    if (!g_variant_lookup(results, "devices", "u", &devices) || !(devices & keyboardDevice)) {
        fail(refusedMessage);
        return;
    }
    const char* token = nullptr;
    // Only a token that passes isTokenText is saved. When none comes back, the file is left as it
    // was.
    if (g_variant_lookup(results, "restore_token", "&s", &token) && isTokenText(token)) {
        keepToken(token);
    }
    state_ = State::started;
    promptStanding_ = false;
}

void PortalChord::fail(std::string_view message) {
    // A token that could not bring a session back is of no further use.
    if (message == refusedMessage) {
        forgetToken();
        promptStanding_ = false;
    }
    end(message);
}

void PortalChord::end(std::string_view message) {
    const bool wasStarted = state_ == State::started;
    dropRequest();
    if (sessionClosed_) {
        g_dbus_connection_signal_unsubscribe(bus_.get(), sessionClosed_);
        sessionClosed_ = 0;
    }
    // Close is not sent once the portal is gone. Clearing the queue and bumping attempt_ make
    // pending key replies, responses and Register answers stale.
    if (!sessionHandle_.empty() && presence_ != Presence::absent) {
        closeSession(sessionHandle_);
    }
    sessionHandle_.clear();
    keysToSend_.clear();
    sendingKeys_ = false;
    pauseTimer_.reset();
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
    // A session counts only while the portal is present, even before its Closed signal arrives.
    return state_ == State::started && presence_ != Presence::absent;
}

bool PortalChord::post(core::ChordKeys keys) {
    if (!canPost()) {
        return false;
    }
    // Without a keymap, or when chordSteps cannot place the chord, nothing is queued and false is
    // returned. The group defaults to 0.
    const xkb::Keymap* keymap = settings_.keymap ? settings_.keymap() : nullptr;
    std::optional<std::vector<xkb::ChordStep>> steps =
        keymap ? xkb::chordSteps(*keymap, settings_.group ? settings_.group() : 0, keys)
               : std::nullopt;
    if (!steps) {
        return false;
    }
    // The portal handles calls on threads of its own: a call sent before the last one was
    // answered may overtake it. So each key goes out once the one before it was taken.
    const std::vector<xkb::ChordKey> chord = xkb::chordKeys(*steps);
    // ownKeys hears the whole chord before its first key goes out.
    if (settings_.ownKeys) {
        settings_.ownKeys(chord);
    }
    keysToSend_.insert(keysToSend_.end(), chord.begin(), chord.end());
    // A chord posted while another is still being sent waits in the queue behind it.
    if (!sendingKeys_) {
        sendNextKey();
    }
    return true;
}

void PortalChord::sendNextKey() {
    // An ended session leaves no handle, so anything still queued is dropped and the chain stops.
    if (keysToSend_.empty() || sessionHandle_.empty()) {
        keysToSend_.clear();
        sendingKeys_ = false;
        return;
    }
    sendingKeys_ = true;
    const xkb::ChordKey key = keysToSend_.front();
    keysToSend_.pop_front();
    // A key that fails is passed over: the releases after it must still go out.
    call(remoteDesktop, "NotifyKeyboardKeycode",
         g_variant_new("(oa{sv}iu)", sessionHandle_.c_str(), nullptr,
                       static_cast<std::int32_t>(key.key), key.pressed ? 1u : 0u),
         [this, attempt = attempt_, pause = key.pauseAfter](GVariant*) {
             // After end or a new start, this reply is stale and the chain stops here.
             if (attempt != attempt_) {
                 return;
             }
             // A pauseAfter of zero or less sends the next key at once. Otherwise a one-shot timer
             // waits, and pauseTimer_ holds it so that end or the destructor can cancel it.
             if (pause <= 0) {
                 sendNextKey();
                 return;
             }
             pauseTimer_ = SourceHandle::once(own_.context(), pause, [this] { sendNextKey(); });
         });
}

// -- D-Bus ------------------------------------------------------------------------------------

void PortalChord::call(const char* interface, const char* method, GVariant* parameters,
                       std::function<void(GVariant*)> done) {
    // The finish callback takes ownership of the Call and frees it whether or not a reply came. A
    // failed call reaches done with a null reply.
    auto* inFlight = new Call{self_, std::move(done)};
    own_.within([&] {
        g_dbus_connection_call(
            bus_.get(), portalName, portalPath, interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> pending(static_cast<Call*>(data));
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                auto owner = pending->owner.lock();
                if (owner && *owner && pending->done) {
                    runGuarded([&] { pending->done(reply); });
                }
                if (reply) {
                    g_variant_unref(reply);
                }
            },
            inFlight);
    });
}

void PortalChord::request(const char* method, GVariant* parameters) {
    // Only a call failure is handled here. The real answer comes later as the Response signal that
    // awaitResponse waits for.
    call(remoteDesktop, method, parameters, [this, attempt = attempt_](GVariant* reply) {
        if (!reply && attempt == attempt_ && state_ == State::starting) {
            fail(unansweredMessage);
        }
    });
}

void PortalChord::awaitResponse(const std::string& token,
                                std::function<void(std::uint32_t, GVariant*)> done) {
    // Only one Response subscription stands at a time. A new one drops the previous subscription
    // and its timer.
    dropRequest();
    struct Waiting {
        PortalChord* chord;
        std::uint64_t attempt;
        std::function<void(std::uint32_t, GVariant*)> done;
    };
    // The Waiting record is freed by the subscription's destroy notify once it is unsubscribed.
    auto* subscriber = new Waiting{this, attempt_, std::move(done)};
    own_.within([&] {
        response_ = g_dbus_connection_signal_subscribe(
            bus_.get(), portalName, "org.freedesktop.portal.Request", "Response",
            requestPath(bus_.get(), token).c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer data) {
                auto* waiting = static_cast<Waiting*>(data);
                PortalChord* chord = waiting->chord;
                // Stale attempts, ended starts and malformed signals are ignored without dropping
                // the subscription.
                if (waiting->attempt != chord->attempt_ || chord->state_ != State::starting ||
                    !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
                    return;
                }
                std::uint32_t response = 2;
                GVariant* results = nullptr;
                g_variant_get(parameters, "(u@a{sv})", &response, &results);
                // The handler may subscribe the next request, which drops this one: keep what
                // it needs until it returns.
                auto handler = waiting->done;
                chord->dropRequest();
                runGuarded([&] { handler(response, results); });
                g_variant_unref(results);
            },
            subscriber, [](gpointer data) { delete static_cast<Waiting*>(data); });
    });
    // A request that needs no user's answer comes back promptly or not at all.
    responseTimer_ =
        SourceHandle::once(own_.context(), requestLimit, [this] { fail(unansweredMessage); });
}

void PortalChord::dropRequest() {
    if (response_) {
        g_dbus_connection_signal_unsubscribe(bus_.get(), response_);
        response_ = 0;
    }
    responseTimer_.reset();
}

// Tokens count up for each chord, for example pluvo1 then pluvo2, so each request gets its own
// request path.
std::string PortalChord::nextToken() {
    return "pluvo" + std::to_string(++tokens_);
}

// -- the restore token ------------------------------------------------------------------------

std::optional<std::string> PortalChord::keptToken() const {
    if (!settings_.tokenFile) {
        return std::nullopt;
    }
    // The cap of tokenLimit + 2 bytes leaves room for a 512-character token followed by "\r\n".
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
    // The directory is created owner-only if missing. If it cannot be made, the token is not
    // saved.
    if (g_mkdir_with_parents(directory.c_str(), 0700) != 0) {
        return;
    }
    core::replaceFile(*settings_.tokenFile, token + "\n");
}

void PortalChord::forgetToken() {
    if (settings_.tokenFile) {
        // With the file gone, keptToken finds nothing, so no silent restore is tried until a new
        // token is kept.
        g_unlink(settings_.tokenFile->c_str());
    }
}

} // namespace pluvo::helper::portal
