// What KWin lets X11 clients (through XWayland) see of the keys typed into Wayland windows:
// its `[Xwayland] XwaylandEavesdrops` setting in kwinrc.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace pluvo::helper::wayland {

enum class Eavesdrops {
    none,         // X11 clients see keys only while one of them has the focus
    modifiers,    // modifier keys and the like only
    combinations, // modifier keys, and other keys while a modifier is held
    all,          // every key
};

// The setting's value as KWin spells it; none for a value it does not know.
std::optional<Eavesdrops> eavesdropsNamed(std::string_view value);

// The setting in the user's kwinrc under `configHome` ($XDG_CONFIG_HOME); `none`, KWin's
// default, when the file or the key is missing or the value is unknown.
Eavesdrops xwaylandEavesdrops(const std::filesystem::path& configHome);

} // namespace pluvo::helper::wayland
