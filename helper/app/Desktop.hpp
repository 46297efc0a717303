// The desktop the helper works on: the servers of the session, what they offer (the facts),
// the route chosen for each job (app/Routes.hpp has the table) and the objects that serve
// them. Built once, after `ready`, and kept until the helper exits.
//
// Opening goes in three steps: connect to the servers the session names and gather the facts;
// choose the routes (a pure function, app/Routes); open each job's routes, each in a small
// function of its own. `survey` stops after the second step, for `--doctor`.
//
// The service holds ports that stay for the run (app/Switches.hpp). When a server the desktop
// was connected to goes away (the compositor, the X server, the session bus), the desktop says
// so in the diagnostics, keeps asking for it in the background, and once it is back opens the
// routes again and switches the ports over to them.
#pragma once

#include "Routes.hpp"
#include "Session.hpp"
#include "Switches.hpp"
#include "atspi/AtspiDesktop.hpp"
#include "loop/Handles.hpp"
#include "pluvo/core/desktop/Clipboard.hpp"
#include "pluvo/core/desktop/KeySource.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"
#include "pluvo/core/desktop/Windows.hpp"
#include "xkb/ChordSteps.hpp"

#include <functional>
#include <future>
#include <glib.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pluvo::helper::wayland {
class WaylandConnection;
}

namespace pluvo::helper::app {

// Seconds between two looks at the connections, and the longest pause between two attempts
// to connect again to a server that went away.
inline constexpr double connectionCheckInterval = 1.0;
inline constexpr double reconnectPauseLimit = 8.0;

// Milliseconds the session bus is given, when the desktop is opened, to accept the helper and
// to tell whether KWin is on it: which routes the run has hangs on the answer (every later
// question to the bus is bounded by atspi::busTimeoutMs).
inline constexpr int sessionBusStartLimitMs = 5000;

class Desktop {
public:
    using Note = std::function<void(std::string_view topic, std::string_view text)>;

    // Opens the backends the session offers; each job falls back to "none" where nothing
    // serves it. Makes round trips to the servers it finds. `note` hears the session and the
    // routes chosen for each job, one line per job, with the reasons.
    static std::unique_ptr<Desktop> open(const Session& session, GMainContext* context,
                                         const Note& note = {});
    // Connects and chooses, and opens nothing: what `--doctor` reports.
    static std::unique_ptr<Desktop> survey(const Session& session, GMainContext* context);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const SessionFacts& facts() const;
    const RouteChoices& routes() const;
    const RouteOverrides& overrides() const { return overrides_; }

    core::WindowSource& windows() { return windows_; }
    core::Accessibility& accessibility() { return *accessibility_; }
    atspi::AtspiDesktop& atspi() { return *accessibility_; }
    core::KeySource& keys() { return keys_; }
    core::Clipboard& clipboard() { return clipboard_; }
    // The selection that Shift+Insert pastes; it takes nothing where the session has none.
    core::Pasteboard* selection() { return &selection_; }
    core::PasteChord& chord() { return chord_; }

    // Starts listening to the applications' focus changes on the accessibility bus.
    void connectAccessibility() { accessibility_->connect(); }

    // Why a job ("accessibility", "listen", "post") cannot be done now, in a sentence.
    std::string whyNot(std::string_view job);

    // Lets go of what the helper put into the desktop for its run (a script loaded into the
    // compositor), before the process exits.
    void stop();

    // Whether a paste may be under way: the desktop then waits to switch its ports over.
    std::function<bool()> busy;

private:
    struct Backends;

    Desktop(const Session& session, GMainContext* context);
    // Connects, gathers the facts and chooses the routes; `wayland` is a connection made
    // already (in the background), if any.
    std::unique_ptr<Backends> connect(std::unique_ptr<wayland::WaylandConnection> wayland);
    void openRoutes(Backends& b);
    void openChord(Backends& b);
    void openWindows(Backends& b);
    void openKeys(Backends& b);
    void openClipboard(Backends& b);
    void install(std::unique_ptr<Backends> backends);

    std::unique_ptr<core::PasteChord> openChordRoute(Backends& b, Route route);
    std::unique_ptr<core::WindowSource> openWindowRoute(Backends& b, Route route);
    std::unique_ptr<core::KeySource> openKeyRoute(Backends& b, Route route);
    // The keymap the portal's and fake input's chords are found on: the seat's, else
    // XWayland's, else the one the environment names.
    const xkb::Keymap* sessionKeymap(Backends& b);
    std::uint32_t sessionGroup(Backends& b);
    // What a chord that goes through the compositor tells XWayland's key source.
    std::function<void(const std::vector<xkb::ChordKey>&)> ownKeysThroughX(Backends& b);

    // Tells the route chosen for a job, in one line.
    void tell(Job job, const JobChoice& choice);

    // The servers lost, and the attempts to connect to them again.
    void watchConnections();
    bool checkConnections();
    std::string lostServers() const;
    void reconnect();

    Session session_;
    GMainContext* context_;
    Note note_;
    RouteOverrides overrides_;
    std::unique_ptr<atspi::AtspiDesktop> accessibility_;
    // The ports of the run, and the backends that serve them now.
    core::WindowChain windows_;
    SwitchedKeySource keys_;
    SwitchedClipboard clipboard_;
    SwitchedClipboard selection_;
    core::ChordChain chord_;
    std::unique_ptr<Backends> current_;

    SourceHandle connectionCheck_;
    std::string lost_; // the servers lost, as told; empty while none is
    double nextAttempt_ = 0;
    double pause_ = connectionCheckInterval;
    std::future<std::unique_ptr<wayland::WaylandConnection>> connecting_;
    std::unique_ptr<wayland::WaylandConnection> answered_; // waits for a paste to end
};

} // namespace pluvo::helper::app
