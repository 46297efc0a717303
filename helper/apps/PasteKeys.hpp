// The keys that paste in the application in front: Control+V, except in terminal emulators,
// which take Control+Shift+V, in xterm and rxvt-unicode, which paste PRIMARY with Shift+Insert,
// and in Emacs, whose Control+V scrolls and whose Shift+Insert yanks the clipboard. A window of
// no known application whose focused element is a terminal (its accessible role says so, as
// VTE's and Konsole's do) takes the terminal keys too. The user may choose the keys per
// application in a file of their own.
#pragma once

#include "pluvo/core/desktop/FrontWindow.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pluvo::helper::apps {

// Whether the window is a terminal emulator's: by its WM_CLASS instance or class, its app id or
// its desktop-file id (without ".desktop"), in any case.
bool isTerminal(const core::FrontWindow& window);

// The accessible role of the focused element of the application in front, in AT-SPI's words
// ("terminal", "text", ...), or none; asked only when the window's names do not choose the keys.
using FocusedRole = std::function<std::optional<std::string>()>;

// The accessible role of a terminal.
inline constexpr std::string_view terminalRole = "terminal";

// The built-in paste keys for the window in front: by the window's names, else by the role of
// its focused element (`focusedRole`, when given), else Control+V.
core::ChordKeys chordFor(const std::optional<core::FrontWindow>& window,
                         const FocusedRole& focusedRole = {});

// The chord a name stands for: "control+v", "control+shift+v" or "shift+insert", in any case
// and with any spaces around the parts; none for anything else.
std::optional<core::ChordKeys> chordNamed(std::string_view name);

// The paste keys of the user's file, then the built-in ones. The file holds one rule a line,
//
//     APPLICATION = KEYS
//
// where APPLICATION is a desktop-file id (with or without ".desktop"), a Wayland app id or an
// X11 WM_CLASS instance or class (in any case), and KEYS a name of `chordNamed`; empty lines and
// lines starting with "#" are left out. A file that cannot be read or holds a bad line counts
// as absent: the built-in keys serve, and one warning is told for each new state of the file.
// The file is read again when it changes.
class PasteKeyRules {
public:
    using Warn = std::function<void(std::string_view message)>;

    inline static constexpr std::string_view unreadableMessage =
        "The paste keys file could not be read, so the built-in paste keys are used.";
    inline static constexpr std::string_view badLineMessage =
        "The paste keys file holds a line that is not a rule, so the built-in paste keys are used.";

    PasteKeyRules(std::filesystem::path file, Warn warn)
        : file_(std::move(file)), warn_(std::move(warn)) {}

    // The file under the user's configuration directory ($XDG_CONFIG_HOME, else ~/.config).
    static std::filesystem::path defaultFile();

    core::ChordKeys chordFor(const std::optional<core::FrontWindow>& window,
                             const FocusedRole& focusedRole = {});

private:
    void reload();

    std::filesystem::path file_;
    Warn warn_;
    std::vector<std::pair<std::string, core::ChordKeys>> rules_; // lower-case names
    std::optional<std::pair<std::timespec, off_t>> seen_;        // the file's state last read
    bool present_ = false;
};

} // namespace pluvo::helper::apps
