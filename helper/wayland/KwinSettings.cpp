#include "KwinSettings.hpp"

#include <glib.h>
#include <string>

namespace pluvo::helper::wayland {

std::optional<Eavesdrops> eavesdropsNamed(std::string_view value) {
    if (value == "None") {
        return Eavesdrops::none;
    }
    if (value == "Modifiers") {
        return Eavesdrops::modifiers;
    }
    if (value == "Combinations") {
        return Eavesdrops::combinations;
    }
    if (value == "All") {
        return Eavesdrops::all;
    }
    return std::nullopt;
}

Eavesdrops xwaylandEavesdrops(const std::filesystem::path& configHome) {
    GKeyFile* file = g_key_file_new();
    std::string path = (configHome / "kwinrc").string();
    Eavesdrops found = Eavesdrops::none;
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* value = g_key_file_get_value(file, "Xwayland", "XwaylandEavesdrops", nullptr);
        if (value) {
            found = eavesdropsNamed(g_strstrip(value)).value_or(Eavesdrops::none);
            g_free(value);
        }
    }
    g_key_file_free(file);
    return found;
}

} // namespace pluvo::helper::wayland
