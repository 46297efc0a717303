// The keys that paste in the application in front: Control+V, except in terminal emulators,
// which take Control+Shift+V.
#pragma once

#include "pluvo/core/desktop/FrontWindow.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"

#include <optional>
#include <string>

namespace pluvo::helper::apps {

// Whether the window is a terminal emulator's: by its WM_CLASS instance or class, its app id or
// its desktop-file id (without ".desktop"), in any case.
bool isTerminal(const core::FrontWindow& window);

// The paste keys for the window in front (Control+V when none is known).
core::ChordKeys chordFor(const std::optional<core::FrontWindow>& window);

} // namespace pluvo::helper::apps
