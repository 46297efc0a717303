// The desktop the helper works on: the servers of the session, what they offer (the facts),
// the route chosen for each job (app/Routes.hpp has the table) and the objects that serve
// them. Built once, after `ready`, and kept until the helper exits.
//
// Opening goes in three steps: connect to the servers the session names and gather the facts;
// choose the routes (a pure function, app/Routes); open each job's routes, each in a small
// function of its own. `survey` stops after the second step, for `--doctor`.
#pragma once

#include "Routes.hpp"
#include "Session.hpp"
#include "atspi/AtspiDesktop.hpp"
#include "pluvo/core/desktop/Clipboard.hpp"
#include "pluvo/core/desktop/KeySource.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"
#include "pluvo/core/desktop/Windows.hpp"
#include "wayland/WaylandConnection.hpp"
#include "x11/XConnection.hpp"
#include "x11/XKeymap.hpp"
#include "xkb/ChordSteps.hpp"
#include "xkb/Keymap.hpp"

#include <functional>
#include <glib.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pluvo::helper::app {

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

    const SessionFacts& facts() const { return facts_; }
    const RouteChoices& routes() const { return routes_; }
    const RouteOverrides& overrides() const { return overrides_; }

    core::WindowSource& windows() { return windows_; }
    core::Accessibility& accessibility() { return *accessibility_; }
    atspi::AtspiDesktop& atspi() { return *accessibility_; }
    core::KeySource& keys() { return *keys_; }
    core::Clipboard& clipboard() { return *clipboard_; }
    // The selection that Shift+Insert pastes, or null where the session offers none here.
    core::Pasteboard* selection() { return selection_.get(); }
    core::PasteChord& chord() { return *chord_; }

    // Starts listening to the applications' focus changes on the accessibility bus.
    void connectAccessibility() { accessibility_->connect(); }

    // Why a job ("accessibility", "listen", "post") cannot be done now, in a sentence.
    std::string whyNot(std::string_view job);

    // Lets go of what the helper put into the desktop for its run (a script loaded into the
    // compositor), before the process exits.
    void stop();

private:
    Desktop() = default;
    void connect(const Session& session, GMainContext* context);
    void openChord(GMainContext* context);
    void openWindows(const Session& session, GMainContext* context);
    void openKeys(const Session& session, GMainContext* context);
    void openClipboard();

    std::unique_ptr<core::PasteChord> openChordRoute(Route route, GMainContext* context);
    std::unique_ptr<core::WindowSource> openWindowRoute(Route route, const Session& session,
                                                        GMainContext* context);
    std::unique_ptr<core::KeySource> openKeyRoute(Route route, const Session& session,
                                                  GMainContext* context);
    // The keymap the portal's chord is found on: the seat's, else XWayland's, else the one the
    // environment names.
    const xkb::Keymap* sessionKeymap();
    // What a chord that goes through the compositor tells XWayland's key source.
    std::function<void(const std::vector<xkb::ChordKey>&)> ownKeysThroughX();
    std::uint32_t sessionGroup();

    // Tells the route chosen for a job, in one line.
    void tell(Job job, const JobChoice& choice);

    Note note_;
    SessionFacts facts_;
    RouteOverrides overrides_;
    RouteChoices routes_;

    // Declared in the order they are built; they go in the reverse order.
    std::unique_ptr<x11::XConnection> x_;
    std::unique_ptr<x11::XKeymap> xKeymap_;
    std::unique_ptr<wayland::WaylandConnection> wayland_;
    std::unique_ptr<xkb::Keymap> environmentKeymap_;
    std::unique_ptr<atspi::AtspiDesktop> accessibility_;
    std::vector<std::unique_ptr<core::PasteChord>> chords_;
    std::unique_ptr<core::PasteChord> chord_;
    std::vector<std::unique_ptr<core::WindowSource>> windowSources_;
    core::WindowChain windows_;
    std::vector<std::unique_ptr<core::KeySource>> keySources_;
    std::unique_ptr<core::KeySource> keys_;
    std::unique_ptr<core::Clipboard> clipboard_;
    std::unique_ptr<core::Pasteboard> selection_;
    std::string keysWhy_;
    std::vector<std::function<void()>> stops_;
};

} // namespace pluvo::helper::app
