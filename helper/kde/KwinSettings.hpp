// What KWin lets X11 clients (through XWayland) see of the keys typed into Wayland windows:
// its `[Xwayland] XwaylandEavesdrops` setting in kwinrc, read as KWin reads it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace pluvo::helper::kde {

enum class Eavesdrops {
    none,         // X11 clients see keys only while one of them has the focus
    modifiers,    // modifier keys and the like only
    combinations, // modifier keys, and other keys while a modifier is held
    all,          // every key
};

// The setting's value as KWin takes it: a choice's name in any case, or its number.
std::optional<Eavesdrops> eavesdropsNamed(std::string_view value);

// The setting across kwinrc's cascade (the system's folders `configDirs`, then the user's
// `configHome`); `none`, KWin's default, when no file sets it or the value is unknown.
Eavesdrops xwaylandEavesdrops(const std::filesystem::path& configHome,
                              const std::vector<std::filesystem::path>& configDirs = {});

} // namespace pluvo::helper::kde
