#include "DesktopEntry.hpp"

#include <algorithm>
#include <cstdlib>
#include <gio/gdesktopappinfo.h>
#include <string_view>
#include <utility>

namespace pluvo::helper::apps {

namespace {

// The installed entry with this desktop-file id, or null. An id comes from another program's
// window: it names a file of the application directories and nothing else.
Ref<GDesktopAppInfo> entryWithId(const std::string& id) {
    if (id.empty() || id.front() == '.' || id.find('/') != std::string::npos ||
        id.find('\0') != std::string::npos) {
        return {};
    }
    return Ref<GDesktopAppInfo>::adopt(g_desktop_app_info_new(id.c_str()));
}

std::string lowered(const std::string& text) {
    gchar* lower = g_ascii_strdown(text.c_str(), -1);
    std::string result(lower);
    g_free(lower);
    return result;
}

// The real path of a program as the shell finds it (on the PATH where it names no folder), or
// none.
std::optional<std::string> programPath(const std::string& program) {
    if (program.empty()) {
        return std::nullopt;
    }
    gchar* found =
        program.find('/') == std::string::npos
            ? g_find_program_in_path(program.c_str())
            : (g_path_is_absolute(program.c_str()) ? g_strdup(program.c_str()) : nullptr);
    if (!found) {
        return std::nullopt;
    }
    char* real = realpath(found, nullptr);
    g_free(found);
    if (!real) {
        return std::nullopt;
    }
    std::string result(real);
    free(real); // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
    return result;
}

// The contents of a file of /proc, or none.
std::optional<std::string> procFile(std::int32_t processId, const char* name) {
    const std::string path = "/proc/" + std::to_string(processId) + "/" + name;
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
        return std::nullopt;
    }
    std::string result(contents, length);
    g_free(contents);
    return result;
}

// The NUL-separated strings of a file of /proc (a command line, an environment).
std::vector<std::string> procStrings(const std::string& contents) {
    std::vector<std::string> strings;
    std::size_t at = 0;
    while (at < contents.size()) {
        std::size_t end = contents.find('\0', at);
        if (end == std::string::npos) {
            end = contents.size();
        }
        strings.emplace_back(contents, at, end - at);
        at = end + 1;
    }
    return strings;
}

} // namespace

std::optional<std::vector<std::string>> commandOf(const std::string& exec) {
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) {
        return std::nullopt;
    }
    std::vector<std::string> command;
    for (gchar** arg = argv; *arg; ++arg) {
        const std::string_view word(*arg);
        // A field code (%f, %U, %i, ...) stands for what the launch adds; "%%" is a percent.
        std::string plain;
        bool code = false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word[i] == '%' && i + 1 < word.size()) {
                code = code || word[i + 1] != '%';
                ++i;
            }
            plain += word[i];
        }
        if (!code) {
            command.push_back(std::move(plain));
        }
    }
    g_strfreev(argv);
    if (command.empty()) {
        return std::nullopt;
    }
    return command;
}

bool runsCommand(const std::string& executable, const std::vector<std::string>& argv,
                 const std::vector<std::string>& programs,
                 const std::vector<std::string>& arguments) {
    if (argv.empty() || programs.empty() || argv.size() < arguments.size() + 1) {
        return false;
    }
    auto among = [&](const std::string& path) {
        return std::find(programs.begin(), programs.end(), path) != programs.end();
    };
    const std::optional<std::string> first = programPath(argv.front());
    if (!among(executable) && !(first && among(*first))) {
        return false;
    }
    return std::equal(arguments.begin(), arguments.end(), argv.begin() + 1);
}

DesktopEntries::~DesktopEntries() {
    if (monitor_) {
        g_signal_handler_disconnect(monitor_.get(), changed_);
    }
}

const std::vector<DesktopEntries::Entry>& DesktopEntries::entries() {
    if (!monitor_) {
        monitor_ = Ref<GAppInfoMonitor>::adopt(g_app_info_monitor_get());
        changed_ = g_signal_connect_swapped(
            monitor_.get(), "changed",
            G_CALLBACK(+[](DesktopEntries* self) { self->entriesRead_ = false; }), this);
    }
    if (!entriesRead_) {
        entries_.clear();
        GList* all = g_app_info_get_all();
        for (GList* item = all; item; item = item->next) {
            auto* info = G_DESKTOP_APP_INFO(item->data);
            const char* id = g_app_info_get_id(G_APP_INFO(info));
            if (!id) {
                continue;
            }
            Entry entry;
            entry.id = id;
            if (const char* startupClass = g_desktop_app_info_get_startup_wm_class(info)) {
                entry.startupClass = startupClass;
            }
            // An entry hidden from menus (an interpreter's, python3.11.desktop) or one that
            // runs in a terminal names no window by its command.
            std::optional<std::vector<std::string>> command;
            const bool shown = !g_desktop_app_info_get_nodisplay(info) &&
                               !g_desktop_app_info_get_boolean(info, "Terminal");
            if (gchar* exec = shown ? g_desktop_app_info_get_string(info, "Exec") : nullptr) {
                command = commandOf(exec);
                g_free(exec);
            }
            if (command) {
                if (auto program = programPath(command->front())) {
                    entry.programs.push_back(*program);
                }
                entry.arguments.assign(command->begin() + 1, command->end());
            }
            if (gchar* tryExec = shown ? g_desktop_app_info_get_string(info, "TryExec") : nullptr) {
                if (auto program = programPath(tryExec)) {
                    entry.programs.push_back(*program);
                }
                g_free(tryExec);
            }
            if (!entry.startupClass.empty() || !entry.programs.empty()) {
                entries_.push_back(std::move(entry));
            }
        }
        g_list_free_full(all, g_object_unref);
        entriesRead_ = true;
    }
    return entries_;
}

Ref<GDesktopAppInfo> DesktopEntries::entryByNames(const core::FrontWindow& window) {
    for (const auto& id : {window.appId, window.desktopId}) {
        if (id) {
            std::string name = id->ends_with(".desktop") ? *id : *id + ".desktop";
            if (Ref<GDesktopAppInfo> entry = entryWithId(name)) {
                return entry;
            }
        }
    }
    const std::optional<std::string> classes[] = {window.className, window.instanceName,
                                                  window.appId};
    for (const auto& windowClass : classes) {
        if (!windowClass) {
            continue;
        }
        for (const Entry& entry : entries()) {
            if (entry.startupClass == *windowClass) {
                if (Ref<GDesktopAppInfo> found = entryWithId(entry.id)) {
                    return found;
                }
            }
        }
    }
    for (const auto& windowClass : classes) {
        if (!windowClass) {
            continue;
        }
        for (const std::string& name : {*windowClass, lowered(*windowClass)}) {
            if (Ref<GDesktopAppInfo> entry = entryWithId(name + ".desktop")) {
                return entry;
            }
        }
    }
    return {};
}

Ref<GDesktopAppInfo> DesktopEntries::entryByProcess(std::int32_t processId) {
    if (processId <= 0) {
        return {};
    }
    // The entry GIO launched this very process from (a process it started inherits the
    // variables, with another process id).
    if (std::optional<std::string> environment = procFile(processId, "environ")) {
        std::optional<std::string> file;
        bool launched = false;
        for (const std::string& variable : procStrings(*environment)) {
            if (variable.starts_with("GIO_LAUNCHED_DESKTOP_FILE=")) {
                file = variable.substr(variable.find('=') + 1);
            } else if (variable.starts_with("GIO_LAUNCHED_DESKTOP_FILE_PID=")) {
                launched = variable.substr(variable.find('=') + 1) == std::to_string(processId);
            }
        }
        if (file && launched) {
            gchar* base = g_path_get_basename(file->c_str());
            Ref<GDesktopAppInfo> entry = entryWithId(base);
            g_free(base);
            if (entry) {
                return entry;
            }
        }
    }
    // The entry whose command the process runs, the one with the most arguments first.
    const std::optional<std::string> commandLine = procFile(processId, "cmdline");
    gchar* link =
        g_file_read_link(("/proc/" + std::to_string(processId) + "/exe").c_str(), nullptr);
    const std::string executable = link ? link : "";
    g_free(link);
    if (!commandLine || executable.empty()) {
        return {};
    }
    const std::vector<std::string> argv = procStrings(*commandLine);
    const Entry* best = nullptr;
    for (const Entry& entry : entries()) {
        if ((!best || entry.arguments.size() > best->arguments.size()) &&
            runsCommand(executable, argv, entry.programs, entry.arguments)) {
            best = &entry;
        }
    }
    return best ? entryWithId(best->id) : Ref<GDesktopAppInfo>();
}

Ref<GDesktopAppInfo> DesktopEntries::entryOf(const core::FrontWindow& window) {
    if (window.origin == core::FrontWindow::Origin::accessibility) {
        if (window.desktopId) {
            if (Ref<GDesktopAppInfo> entry = entryWithId(*window.desktopId + ".desktop")) {
                return entry;
            }
        }
        if (Ref<GDesktopAppInfo> entry = entryByProcess(window.processId.value_or(0))) {
            return entry;
        }
        return entryByNames(window);
    }
    if (Ref<GDesktopAppInfo> entry = entryByNames(window)) {
        return entry;
    }
    return entryByProcess(window.processId.value_or(0));
}

AppNames DesktopEntries::namesOf(const core::FrontWindow& window) {
    AppNames names;
    if (Ref<GDesktopAppInfo> found = entryOf(window)) {
        GDesktopAppInfo* entry = found.get();
        if (const char* id = g_app_info_get_id(G_APP_INFO(entry))) {
            std::string bundle = id;
            if (bundle.ends_with(".desktop")) {
                bundle.resize(bundle.size() - std::string_view(".desktop").size());
            }
            names.bundleId = bundle;
        }
        if (const char* name = g_app_info_get_name(G_APP_INFO(entry)); name && *name) {
            names.name = name;
        }
    }
    const std::optional<std::string>& fallback = window.className ? window.className : window.appId;
    if (!names.bundleId) {
        names.bundleId = fallback;
    }
    if (!names.name) {
        names.name = fallback;
    }
    return names;
}

} // namespace pluvo::helper::apps
