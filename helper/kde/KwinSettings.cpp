#include "KwinSettings.hpp"

#include "KConfig.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace pluvo::helper::kde {

std::optional<Eavesdrops> eavesdropsNamed(std::string_view value) {
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // KConfig's enumerations take the choices' names whatever their case, else their index.
    if (lower == "none" || lower == "0") {
        return Eavesdrops::none;
    }
    if (lower == "modifiers" || lower == "1") {
        return Eavesdrops::modifiers;
    }
    if (lower == "combinations" || lower == "2") {
        return Eavesdrops::combinations;
    }
    if (lower == "all" || lower == "3") {
        return Eavesdrops::all;
    }
    return std::nullopt;
}

Eavesdrops xwaylandEavesdrops(const std::filesystem::path& configHome,
                              const std::vector<std::filesystem::path>& configDirs) {
    std::optional<std::string> value =
        readSetting("kwinrc", "Xwayland", "XwaylandEavesdrops", configHome, configDirs);
    return value ? eavesdropsNamed(*value).value_or(Eavesdrops::none) : Eavesdrops::none;
}

} // namespace pluvo::helper::kde
