// KDE's configuration files (kwinrc and the like) read the way KConfig reads them: groups
// nested as `[Outer][Inner]`, `[$i]` marking a file, group or entry immutable, entry options
// and locales in brackets after the key, escapes in values, and lines it does not know passed
// over (GLib's key-file parser refuses a whole file for one such line). Settings cascade from
// the system's folders (XDG_CONFIG_DIRS) to the user's (XDG_CONFIG_HOME): the user's file wins
// unless an earlier one made the entry, its group or itself immutable.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pluvo::helper::kde {

class KConfigFile {
public:
    // Reads a file's text; never fails (what cannot be read is passed over).
    static KConfigFile parse(std::string_view text);

    // The value of `key` (without locale) in `group` (nested names joined by '\x1d', as KConfig
    // joins them), with its escapes resolved; none where the file does not set it.
    std::optional<std::string> value(const std::string& group, const std::string& key) const;
    // Whether later files may not change the entry.
    bool locked(const std::string& group, const std::string& key) const;

private:
    struct Entry {
        std::string value;
        bool immutable = false;
    };
    std::map<std::string, std::map<std::string, Entry>> groups_;
    std::set<std::string> immutableGroups_;
    bool immutable_ = false;
};

// The files of the configuration `name` in the order KConfig reads them: each of
// `configDirs` (XDG_CONFIG_DIRS, its last folder first), then `configHome`.
std::vector<std::filesystem::path> cascade(std::string_view name,
                                           const std::filesystem::path& configHome,
                                           const std::vector<std::filesystem::path>& configDirs);

// The value of `key` in `group` across the cascade of `name`; none where no file sets it.
std::optional<std::string> readSetting(std::string_view name, const std::string& group,
                                       const std::string& key,
                                       const std::filesystem::path& configHome,
                                       const std::vector<std::filesystem::path>& configDirs);

} // namespace pluvo::helper::kde
