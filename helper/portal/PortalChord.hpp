// The paste keystroke through the desktop portal's remote-desktop interface
// (org.freedesktop.portal.RemoteDesktop on the session bus), as GNOME offers it to programs
// that are not the compositor.
//
// One portal session with a keyboard serves the whole run. It is started when the host asks
// for the permissions with a prompt (the desktop shows its consent dialog then), or silently
// at start from the restore token the portal gave last time (portals of interface version 2
// and later; version 1 cannot restore, so there a session only ever starts on a prompt). The
// keys go out as evdev key codes. Every D-Bus call is asynchronous and bounded; the answer of
// the consent dialog arrives on the main loop whenever the user gives it.
//
// A session that is refused, fails, or that the desktop (or the portal going away) ends is
// reported with one warning; `post` is false until a later prompt starts a new one.
//
// Main thread only.
#pragma once

#include "pluvo/core/Messages.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"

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

// Seconds each D-Bus call may take, and each portal request that needs no user's answer.
inline constexpr int callTimeoutMs = 5000;
inline constexpr double requestLimit = 10.0;

// evdev key codes (linux/input-event-codes.h) of the chord's keys.
inline constexpr std::uint32_t keyLeftControl = 29;
inline constexpr std::uint32_t keyLeftShift = 42;
inline constexpr std::uint32_t keyV = 47;
inline constexpr std::uint32_t keyInsert = 110;

// Where the restore token lives: $XDG_STATE_HOME/pluvo-helper/remote-desktop-token (or
// ~/.local/state/... without XDG_STATE_HOME); none when neither is set.
std::optional<std::filesystem::path> defaultTokenFile();

struct PortalSettings {
    // Where the restore token is kept; none keeps no token.
    std::optional<std::filesystem::path> tokenFile;
    // The application id registered with portals that want one.
    std::string appId;
    // The evdev code of the key that types "v" with Control in the session's layout; none
    // when it cannot be told (the V key of the US layout is used then).
    std::function<std::optional<std::uint32_t>()> keyOfV;
    std::function<void(core::LogLevel, std::string_view)> log;
};

class PortalChord final : public core::PasteChord {
public:
    // Watches for the portal on `bus` (a reference is taken) and, where the portal can restore
    // a session and a token is kept, starts one silently.
    PortalChord(GDBusConnection* bus, PortalSettings settings);
    ~PortalChord() override;
    PortalChord(const PortalChord&) = delete;
    PortalChord& operator=(const PortalChord&) = delete;

    // A started session with a keyboard.
    bool canPost() override;
    // Sends the chord's presses and releases, each once the portal took the one before.
    bool post(core::ChordKeys keys) override;
    // Starts a session, with the consent dialog, unless one stands or is being started.
    void prompt() override;

    // The interface version the portal announced, once known (0 before).
    std::uint32_t portalVersion() const { return version_; }

private:
    enum class State { idle, starting, started };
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

    GDBusConnection* bus_;
    PortalSettings settings_;
    std::shared_ptr<PortalChord*> self_; // callbacks hold it weakly; cleared on destruction
    guint nameWatch_ = 0;
    bool portalPresent_ = false;
    bool registered_ = false;
    std::uint32_t version_ = 0;

    State state_ = State::idle;
    bool interactive_ = false;
    std::uint64_t attempt_ = 0; // grows with each start and each end; stale answers are dropped
    std::string sessionHandle_;
    guint sessionClosed_ = 0;
    guint response_ = 0;
    guint responseTimer_ = 0;
    std::uint64_t tokens_ = 0;

    struct Key {
        std::uint32_t code;
        bool press;
    };
    std::deque<Key> keysToSend_;
    bool sendingKeys_ = false;
};

} // namespace pluvo::helper::portal
