#include "PasteKeys.hpp"

#include "pluvo/core/Files.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <glib.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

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
    "org.codeberg.dnkl.foot",
    "org.codeberg.dnkl.footclient",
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
    "zutty",
};

// X11 terminals that paste PRIMARY with Shift+Insert and have no clipboard key of their own
// (rxvt-unicode's Control+Alt+V is an extension's, which a user may have turned off), by
// WM_CLASS instance or class, in lower case. Compositors that name an XWayland window by its
// class alone (its app id in their toplevel lists) name them by their app id.
constexpr std::string_view primaryTerminals[] = {"xterm",  "uxterm",       "koi8rxterm",
                                                 "lxterm", "urxvt",        "urxvtc",
                                                 "rxvt",   "rxvt-unicode", "urxvt256c"};

// Editors whose Control+V does something else (Emacs scrolls) and whose Shift+Insert pastes
// the clipboard, by any of the window's names, in lower case.
constexpr std::string_view shiftInsertEditors[] = {"emacs", "emacs-gtk", "emacs-lucid", "emacs-nox",
                                                   "emacsclient"};

// The name in lower case, without a ".desktop" ending.
std::string normalised(std::string_view name) {
    std::string id(name);
    if (id.ends_with(".desktop")) {
        id.resize(id.size() - std::string_view(".desktop").size());
    }
    gchar* lower = g_ascii_strdown(id.c_str(), static_cast<gssize>(id.size()));
    std::string result(lower);
    g_free(lower);
    return result;
}

template <std::size_t N> bool listed(const std::string_view (&list)[N], const std::string& name) {
    return std::find(std::begin(list), std::end(list), normalised(name)) != std::end(list);
}

bool isTerminalName(const std::string& name) {
    return listed(terminals, name);
}

std::vector<std::string> namesOf(const core::FrontWindow& window) {
    std::vector<std::string> names;
    for (const auto& name :
         {window.desktopId, window.appId, window.instanceName, window.className}) {
        if (name) {
            names.push_back(normalised(*name));
        }
    }
    return names;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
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

core::ChordKeys chordFor(const std::optional<core::FrontWindow>& window,
                         const FocusedRole& focusedRole) {
    if (!window) {
        return core::ChordKeys::controlV;
    }
    for (const auto& name : {window->instanceName, window->className, window->appId}) {
        if (name && listed(primaryTerminals, *name)) {
            return core::ChordKeys::shiftInsert;
        }
    }
    if (isTerminal(*window)) {
        return core::ChordKeys::controlShiftV;
    }
    for (const std::string& name : namesOf(*window)) {
        if (listed(shiftInsertEditors, name)) {
            return core::ChordKeys::shiftInsert;
        }
    }
    // A terminal of no known name: the focused element tells.
    if (focusedRole && focusedRole() == terminalRole) {
        return core::ChordKeys::controlShiftV;
    }
    return core::ChordKeys::controlV;
}

std::optional<core::ChordKeys> chordNamed(std::string_view name) {
    std::string compact;
    for (char c : name) {
        if (c != ' ' && c != '\t') {
            compact.push_back(g_ascii_tolower(c));
        }
    }
    if (compact == "control+v" || compact == "ctrl+v") {
        return core::ChordKeys::controlV;
    }
    if (compact == "control+shift+v" || compact == "ctrl+shift+v") {
        return core::ChordKeys::controlShiftV;
    }
    if (compact == "shift+insert") {
        return core::ChordKeys::shiftInsert;
    }
    return std::nullopt;
}

std::filesystem::path PasteKeyRules::defaultFile() {
    return std::filesystem::path(g_get_user_config_dir()) / "pluvo-helper" / "paste-keys.conf";
}

void PasteKeyRules::reload() {
    struct stat info {};
    if (stat(file_.c_str(), &info) != 0) {
        // No file: the built-in keys, with nothing to warn about.
        if (errno != ENOENT && errno != ENOTDIR && (present_ || !seen_)) {
            warn_(unreadableMessage);
        }
        rules_.clear();
        present_ = false;
        seen_ = std::pair{std::timespec{}, off_t{-1}};
        return;
    }
    std::pair state{info.st_mtim, info.st_size};
    if (seen_ && seen_->first.tv_sec == state.first.tv_sec &&
        seen_->first.tv_nsec == state.first.tv_nsec && seen_->second == state.second) {
        return;
    }
    seen_ = state;
    present_ = true;
    rules_.clear();
    // At most 64 KiB of rules.
    core::SmallFile read = core::readSmallFile(file_, std::size_t{64} * 1024);
    if (read.status != core::SmallFile::Status::read) {
        warn_(unreadableMessage);
        return;
    }
    const std::optional<std::string> bytes = std::move(read.bytes);
    std::vector<std::pair<std::string, core::ChordKeys>> rules;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = trimmed(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::size_t equals = line.find('=');
        std::optional<core::ChordKeys> keys;
        std::string_view application;
        if (equals != std::string_view::npos) {
            application = trimmed(line.substr(0, equals));
            keys = chordNamed(line.substr(equals + 1));
        }
        if (!keys || application.empty()) {
            warn_(badLineMessage);
            return;
        }
        rules.emplace_back(normalised(application), *keys);
    }
    rules_ = std::move(rules);
}

core::ChordKeys PasteKeyRules::chordFor(const std::optional<core::FrontWindow>& window,
                                        const FocusedRole& focusedRole) {
    reload();
    if (window) {
        for (const std::string& name : namesOf(*window)) {
            for (const auto& [application, keys] : rules_) {
                if (application == name) {
                    return keys;
                }
            }
        }
    }
    return apps::chordFor(window, focusedRole);
}

} // namespace pluvo::helper::apps
