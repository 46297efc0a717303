#include "PasteKeys.hpp"

#include <algorithm>
#include <glib.h>
#include <string_view>

namespace pluvo::helper::apps {

namespace {

// Terminal emulators that paste the clipboard with Control+Shift+V, by WM_CLASS instance or
// class, Wayland app_id or desktop-file id, in lower case.
constexpr std::string_view terminals[] = {
    "alacritty",
    "com.gexperts.tilix",
    "com.mitchellh.ghostty",
    "com.raggesilver.blackbox",
    "com.system76.cosmicterm",
    "contour",
    "cool-retro-term",
    "cosmic-term",
    "deepin-terminal",
    "foot",
    "footclient",
    "ghostty",
    "gnome-terminal",
    "gnome-terminal-server",
    "guake",
    "io.elementary.terminal",
    "kgx",
    "kitty",
    "konsole",
    "lxterminal",
    "mate-terminal",
    "org.gnome.console",
    "org.gnome.ptyxis",
    "org.gnome.terminal",
    "org.kde.konsole",
    "org.wezfurlong.wezterm",
    "ptyxis",
    "qterminal",
    "rio",
    "roxterm",
    "sakura",
    "st",
    "st-256color",
    "tabby",
    "terminator",
    "terminology",
    "termite",
    "tilda",
    "tilix",
    "wezterm",
    "wezterm-gui",
    "x-terminal-emulator",
    "xfce4-terminal",
    "yakuake",
};

bool isTerminalName(const std::string& name) {
    std::string id = name;
    if (id.ends_with(".desktop")) {
        id.resize(id.size() - std::string_view(".desktop").size());
    }
    gchar* lower = g_ascii_strdown(id.c_str(), -1);
    bool known = std::find(std::begin(terminals), std::end(terminals), std::string_view(lower)) !=
                 std::end(terminals);
    g_free(lower);
    return known;
}

} // namespace

bool isTerminal(const core::FrontWindow& window) {
    for (const auto& name :
         {window.instanceName, window.className, window.appId, window.desktopId}) {
        if (name && isTerminalName(*name)) {
            return true;
        }
    }
    return false;
}

core::ChordKeys chordFor(const std::optional<core::FrontWindow>& window) {
    if (window && isTerminal(*window)) {
        return core::ChordKeys::controlShiftV;
    }
    return core::ChordKeys::controlV;
}

} // namespace pluvo::helper::apps
