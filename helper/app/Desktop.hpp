// The desktop the helper works on: which backend serves each job in this session, and the
// objects that serve them. Built once, after `ready`, and kept until the helper exits.
//
//   job              X11 session                 Wayland session            no desktop
//   front window     _NET_ACTIVE_WINDOW          _NET_ACTIVE_WINDOW (XWayland), then the
//                                                compositor's IPC (sway), then the
//                                                accessibility bus's active frame
//   fields, site     the accessibility bus (AT-SPI2), on every session
//   keys             XInput 2 raw events         the first that serves:     none
//                                                the keyboards' evdev nodes,
//                                                XInput 2 where KWin lets X11
//                                                clients see keys, the
//                                                GlobalShortcuts portal
//   clipboard        CLIPBOARD selection         data control (ext, then    none
//                                                zwlr), else CLIPBOARD of
//                                                XWayland
//   paste chord      XTEST                       the helper's virtual       none
//                                                keyboard, else a uinput
//                                                keyboard, else XTEST
//                                                (XWayland windows only);
//                                                GNOME: the remote-desktop portal
//   (on GNOME, mutter bridges the X11 clipboard to Wayland windows: reads through its bridge
//   count for a Wayland window in front)
#pragma once

#include "Session.hpp"
#include "atspi/AtspiDesktop.hpp"
#include "evdev/EvdevKeySource.hpp"
#include "keys/KeyChain.hpp"
#include "pluvo/core/desktop/Clipboard.hpp"
#include "pluvo/core/desktop/KeySource.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"
#include "pluvo/core/desktop/Windows.hpp"
#include "portal/PortalKeySource.hpp"
#include "wayland/WaylandConnection.hpp"
#include "x11/XConnection.hpp"
#include "x11/XKeymap.hpp"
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
    // backend chosen for each job, with the reason.
    static std::unique_ptr<Desktop> open(const Session& session, GMainContext* context,
                                         const Note& note = {});
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    core::WindowSource& windows() { return windows_; }
    core::Accessibility& accessibility() { return *accessibility_; }
    core::KeySource& keys() { return *keys_; }
    core::Clipboard& clipboard() { return *clipboard_; }
    // The selection that Shift+Insert pastes, or null where the session offers none here.
    core::Pasteboard* selection() { return selection_.get(); }
    core::PasteChord& chord() { return *chord_; }

    // Starts listening to the applications' focus changes on the accessibility bus.
    void connectAccessibility() { accessibility_->connect(); }

    // Why a job ("accessibility", "listen", "post") cannot be done now, in a sentence.
    std::string whyNot(std::string_view job);

private:
    Desktop() = default;
    void openWaylandKeys(const Session& session, GMainContext* context);

    // Declared in the order they are built; they go in the reverse order.
    std::unique_ptr<x11::XConnection> x_;
    std::unique_ptr<x11::XKeymap> xKeymap_;
    std::unique_ptr<wayland::WaylandConnection> wayland_;
    std::unique_ptr<atspi::AtspiDesktop> accessibility_;
    std::vector<std::unique_ptr<core::WindowSource>> windowSources_;
    core::WindowChain windows_;
    // The key routes of a Wayland session, behind the chain that `keys_` is there.
    std::unique_ptr<xkb::Keymap> evdevKeymap_;
    std::unique_ptr<evdev::EvdevKeySource> evdevKeys_;
    std::unique_ptr<core::KeySource> xwaylandKeys_;
    std::unique_ptr<portal::PortalKeySource> portalKeys_;
    std::unique_ptr<core::KeySource> keys_;
    std::unique_ptr<core::Clipboard> clipboard_;
    std::unique_ptr<core::Pasteboard> selection_;
    std::unique_ptr<core::PasteChord> chord_;
    std::string keysWhy_;
    std::string chordWhy_;
};

} // namespace pluvo::helper::app
