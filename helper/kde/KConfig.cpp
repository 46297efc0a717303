#include "KConfig.hpp"

#include "pluvo/core/Files.hpp"

namespace pluvo::helper::kde {

namespace {

// A configuration file larger than this is not read.
constexpr std::size_t fileLimit = 4u << 20;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A value or a group name with KConfig's escapes resolved: \s \t \n \r \\ and \xHH; any other
// escape is kept as written (list separators are the reader's business).
std::string unescaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[i + 1];
        switch (next) {
        case 's':
            out += ' ';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        case 'x':
            if (i + 3 < text.size() && hexDigit(text[i + 2]) >= 0 && hexDigit(text[i + 3]) >= 0) {
                out += static_cast<char>(hexDigit(text[i + 2]) * 16 + hexDigit(text[i + 3]));
                i += 2;
                break;
            }
            [[fallthrough]];
        default:
            out += '\\';
            out += next;
            break;
        }
        ++i;
    }
    return out;
}

// The parts of a group header `[A][B][$i]`: the names, and whether `[$i]` ends it. None for a
// header KConfig passes over (an unclosed bracket).
struct Header {
    std::string group;
    bool immutable = false;
};

std::optional<Header> header(std::string_view line) {
    Header parsed;
    bool first = true;
    while (!line.empty()) {
        if (line.front() != '[') {
            return std::nullopt;
        }
        // A ']' escaped as \x5d does not close the name.
        std::size_t end = line.find(']');
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view name = line.substr(1, end - 1);
        line = line.substr(end + 1);
        if (name == "$i" && !first) {
            parsed.immutable = true;
            continue;
        }
        if (!first) {
            parsed.group += '\x1d';
        }
        parsed.group += unescaped(name);
        first = false;
    }
    if (first) {
        return std::nullopt;
    }
    return parsed;
}

} // namespace

KConfigFile KConfigFile::parse(std::string_view text) {
    KConfigFile file;
    std::string group = "<default>";
    bool groupImmutable = false;
    bool beforeGroups = true;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            if (beforeGroups && line == "[$i]") {
                file.immutable_ = true; // the whole file
                continue;
            }
            std::optional<Header> parsed = header(line);
            if (!parsed) {
                continue;
            }
            beforeGroups = false;
            group = parsed->group;
            groupImmutable = parsed->immutable;
            if (groupImmutable) {
                file.immutableGroups_.insert(group);
            }
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue; // not an entry: KConfig passes it over
        }
        std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        // Options and the locale come in brackets after the key: `Key[$i]`, `Key[de][$e]`.
        bool immutable = groupImmutable;
        bool localized = false;
        while (!key.empty() && key.back() == ']') {
            const std::size_t open = key.rfind('[');
            if (open == std::string_view::npos) {
                break;
            }
            const std::string_view option = key.substr(open + 1, key.size() - open - 2);
            if (!option.empty() && option.front() == '$') {
                immutable = immutable || option.find('i') != std::string_view::npos;
            } else {
                localized = true;
            }
            key = trimmed(key.substr(0, open));
        }
        if (key.empty() || localized) {
            continue;
        }
        file.groups_[group][std::string(key)] = Entry{unescaped(value), immutable};
    }
    return file;
}

std::optional<std::string> KConfigFile::value(const std::string& group,
                                              const std::string& key) const {
    auto g = groups_.find(group);
    if (g == groups_.end()) {
        return std::nullopt;
    }
    auto e = g->second.find(key);
    if (e == g->second.end()) {
        return std::nullopt;
    }
    return e->second.value;
}

bool KConfigFile::locked(const std::string& group, const std::string& key) const {
    if (immutable_ || immutableGroups_.count(group)) {
        return true;
    }
    auto g = groups_.find(group);
    if (g == groups_.end()) {
        return false;
    }
    auto e = g->second.find(key);
    return e != g->second.end() && e->second.immutable;
}

std::vector<std::filesystem::path> cascade(std::string_view name,
                                           const std::filesystem::path& configHome,
                                           const std::vector<std::filesystem::path>& configDirs) {
    std::vector<std::filesystem::path> files;
    for (auto dir = configDirs.rbegin(); dir != configDirs.rend(); ++dir) {
        files.push_back(*dir / name);
    }
    files.push_back(configHome / name);
    return files;
}

std::optional<std::string> readSetting(std::string_view name, const std::string& group,
                                       const std::string& key,
                                       const std::filesystem::path& configHome,
                                       const std::vector<std::filesystem::path>& configDirs) {
    std::optional<std::string> found;
    for (const std::filesystem::path& path : cascade(name, configHome, configDirs)) {
        core::SmallFile read = core::readSmallFile(path, fileLimit);
        if (read.status != core::SmallFile::Status::read) {
            continue;
        }
        KConfigFile file = KConfigFile::parse(read.bytes);
        if (std::optional<std::string> value = file.value(group, key)) {
            found = std::move(value);
        }
        if (file.locked(group, key)) {
            break;
        }
    }
    return found;
}

} // namespace pluvo::helper::kde
