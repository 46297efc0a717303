// The paste keystroke through the desktop portal's remote-desktop interface
// (org.freedesktop.portal.RemoteDesktop on the session bus), as GNOME and KDE offer it to
// programs that are not the compositor.
//
// One portal session with a keyboard serves the whole run. It is started when the host asks
// for the permissions with a prompt (the desktop shows its consent dialog then), or silently
// at start from the restore token the portal gave last time (portals of interface version 2
// and later; version 1 cannot restore, so there a session only ever starts on a prompt). The
// keys go out as evdev key codes. Every D-Bus call is asynchronous and bounded; the answer of
// the consent dialog arrives on the main loop whenever the user gives it.
//
// The chord's D-Bus traffic runs on a context of its own (loop/OwnContext), so that `settle`
// can wait for a session being restored while nothing else of the helper runs.
//
// A session that is refused, fails, or that the desktop (or the portal going away) ends is
// reported with one warning; `post` is false until a later prompt starts a new one.
//
// Main thread only.
#pragma once

#include "loop/Handles.hpp"
#include "loop/OwnContext.hpp"
#include "pluvo/core/Messages.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"
#include "xkb/ChordSteps.hpp"
#include "xkb/Keymap.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <gio/gio.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pluvo::helper::portal {

inline constexpr std::string_view refusedMessage = "The desktop did not allow the paste keystroke.";
inline constexpr std::string_view endedMessage = "The desktop ended the paste keystroke session.";
inline constexpr std::string_view unansweredMessage =
    "The desktop portal did not answer the request for the paste keystroke.";

// Milliseconds each D-Bus call may take, and seconds each portal request that needs no user's
// answer may take.
inline constexpr int callTimeoutMs = 5000;
inline constexpr double requestLimit = 10.0;

// Where the restore token lives: $XDG_STATE_HOME/pluvo-helper/remote-desktop-token (or
// ~/.local/state/... without XDG_STATE_HOME); none when neither is set.
std::optional<std::filesystem::path> defaultTokenFile();

struct PortalSettings {
    // Where the restore token is kept; none keeps no token.
    std::optional<std::filesystem::path> tokenFile;
    // The application id registered with portals that want one.
    std::string appId;
    // The session's keymap and its active layout, on which the chord's keys are found; the
    // desktop reads the keys as evdev codes through that keymap.
    std::function<const xkb::Keymap*()> keymap;
    std::function<std::uint32_t()> group;
    std::function<void(core::LogLevel, std::string_view)> log;
    // Told the keys of each chord before they go out (they may come back through XWayland).
    std::function<void(const std::vector<xkb::ChordKey>&)> ownKeys = {};
};

class PortalChord final : public core::PasteChord {
public:
    // Watches for the portal on `bus` (a reference is taken) and, where the portal can restore
    // a session and a token is kept, starts one silently. Its sources run from `context`'s loop.
    PortalChord(GDBusConnection* bus, PortalSettings settings, GMainContext* context);
    ~PortalChord() override;
    PortalChord(const PortalChord&) = delete;
    PortalChord& operator=(const PortalChord&) = delete;

    // The portal is on the bus and its remote desktop offers a keyboard; also while that is
    // not known yet.
    bool offered() override;
    // A started session with a keyboard.
    bool canPost() override;
    // Sends the chord's presses and releases, each once the portal took the one before.
    bool post(core::ChordKeys keys) override;
    // Starts a session, with the consent dialog, unless one stands or is being started.
    void prompt() override;
    // Waits while the portal's presence is being found out or a session is being restored
    // without a dialog.
    void settle(double limit) override;

    // The interface version the portal announced, once known (0 before).
    std::uint32_t portalVersion() const { return version_; }

private:
    enum class State { idle, starting, started };
    // What is known of the portal: nothing yet, being asked, there with or without a keyboard.
    enum class Presence { unknown, asking, keyboard, noKeyboard, absent };
    struct Call;

    void portalAppeared();
    void portalVanished();
    void start(bool interactive);
    void createSession();
    void selectDevices();
    void startSession();
    void started(GVariant* results);
    void sendNextKey();
    void fail(std::string_view message);
    void end(std::string_view message);
    bool settling() const;

    // Calls `method` on the portal; `done` gets the reply or null on error.
    void call(const char* interface, const char* method, GVariant* parameters,
              std::function<void(GVariant*)> done);
    // Makes one request of the session's start: a call that is not answered ends the start.
    void request(const char* method, GVariant* parameters);
    // Waits for the Response of the request that the next call with `token` makes.
    void awaitResponse(const std::string& token,
                       std::function<void(std::uint32_t, GVariant*)> done);
    void dropRequest();
    std::string nextToken();
    void keepToken(const std::string& token);
    std::optional<std::string> keptToken() const;
    void forgetToken();
    void closeSession(const std::string& handle);

    Ref<GDBusConnection> bus_;
    PortalSettings settings_;
    OwnContext own_;
    std::shared_ptr<PortalChord*> self_; // callbacks hold it weakly; cleared on destruction
    guint nameWatch_ = 0;
    Presence presence_ = Presence::unknown;
    bool registered_ = false;
    std::uint32_t version_ = 0;

    State state_ = State::idle;
    bool interactive_ = false;
    // The user asked for a session and neither got one nor was refused (the prompt met a portal
    // that was going away, or none): it is carried out when a portal appears.
    bool promptStanding_ = false;
    std::uint64_t appearances_ = 0; // of the portal on the bus, to tell its answers apart
    std::uint64_t attempt_ = 0;     // grows with each start and each end; stale answers are dropped
    std::string sessionHandle_;
    guint sessionClosed_ = 0;
    guint response_ = 0;
    SourceHandle responseTimer_;
    std::uint64_t tokens_ = 0;

    std::deque<xkb::ChordKey> keysToSend_;
    bool sendingKeys_ = false;
    SourceHandle pauseTimer_;
};

} // namespace pluvo::helper::portal
