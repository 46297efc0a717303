// The process-wide state of the helper. Made at start-up, kept until exit, and touched on the
// main thread only.
#pragma once

#include "Process.hpp"
#include "keys/GlobalKeyboard.hpp"
#include "paste/X11Pasteboard.hpp"
#include "pluvo/core/GlobeSetting.hpp"
#include "pluvo/core/Paster.hpp"
#include "pluvo/core/ShortcutTracker.hpp"
#include "x11/Keymap.hpp"
#include "x11/XConnection.hpp"

#include <cstdint>
#include <filesystem>
#include <glib.h>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace pluvo::helper {

// The queue of tasks that the main loop runs.
extern MainQueue* mainQueue;

// The connection to the X server; null when the helper runs without one.
extern std::unique_ptr<x11::XConnection> display;

// The keymap of the core keyboard on `display`; null without X or XKB.
extern std::unique_ptr<x11::Keymap> keymap;

// The desktop's action for the Fn key; null when no library offers it.
extern std::shared_ptr<core::FnAction> fnAction;

// The current guard of the Fn-key action, and the remembered file it was made with.
extern std::unique_ptr<core::GlobeSetting> globe;
extern std::optional<std::filesystem::path> globeFile;

// The one shortcut tracker.
extern core::ShortcutTracker tracker;

// The desktop's keyboard as the global monitors see it; null without X or XInput 2.
extern std::unique_ptr<keys::GlobalKeyboard> keyboard;

// The global key monitors installed now, in the order of installation.
extern std::vector<keys::GlobalKeyboard::Token> monitors;

// The GLib source of the running held-key check.
extern std::optional<guint> heldKeyCheck;

// The processes already asked to show their text to accessibility clients; only grows.
extern std::set<std::int32_t> askedToShowText;

// The time budget of one reading of the front window's web site, in seconds.
extern double siteReadingLimit;

// The CLIPBOARD selection, and the one paster that works on it.
extern std::unique_ptr<pasting::X11Pasteboard> pasteboard;
extern std::unique_ptr<core::Paster> paster;

} // namespace pluvo::helper
