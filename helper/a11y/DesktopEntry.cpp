/*
 * Finds the desktop entry behind a window and takes its names from it. Entries declaring a
 * StartupWMClass are read once into a list, which a GAppInfoMonitor signal marks stale whenever
 * the installed applications change. entryOf tries the window's application ids, then the class
 * list, then ids guessed from the class, and namesOf falls back to the window class for whatever
 * no entry supplies.
 */
#include "DesktopEntry.hpp"

#include <gio/gdesktopappinfo.h>
#include <utility>
#include <vector>

namespace pluvo::helper::a11y {

namespace {

struct Entry {
    std::string id;
    std::string startupClass;
};

// The entries that name a StartupWMClass, read again whenever the installed applications
// change.
std::vector<Entry> classEntries;
// Cleared by the monitor's changed signal, so the next look-up reads the entries again.
bool classEntriesRead = false;

void forgetEntries(GAppInfoMonitor*, gpointer) {
    classEntriesRead = false;
}

const std::vector<Entry>& entriesWithClass() {
    // The static initialiser connects the signal once; the monitor is kept for the life of the
    // process.
    static GAppInfoMonitor* monitor = [] {
        GAppInfoMonitor* m = g_app_info_monitor_get();
        g_signal_connect(m, "changed", G_CALLBACK(forgetEntries), nullptr);
        return m;
    }();
    (void)monitor;
    if (!classEntriesRead) {
        classEntries.clear();
        GList* all = g_app_info_get_all();
        for (GList* item = all; item; item = item->next) {
            auto* info = G_DESKTOP_APP_INFO(item->data);
            const char* id = g_app_info_get_id(G_APP_INFO(info));
            const char* startupClass = g_desktop_app_info_get_startup_wm_class(info);
            // Entries with an empty StartupWMClass are left out.
            if (id && startupClass && *startupClass) {
                classEntries.push_back({id, startupClass});
            }
        }
        g_list_free_full(all, g_object_unref);
        classEntriesRead = true;
    }
    return classEntries;
}

// The installed entry with this desktop-file id, or null. An id comes from another program's
// window: it names a file of the application directories and nothing else.
GDesktopAppInfo* entryWithId(const std::string& id) {
    // Ids that are empty, start with a dot, contain a slash or hold a NUL are refused, so only a
    // plain file name reaches GIO.
    if (id.empty() || id.front() == '.' || id.find('/') != std::string::npos ||
        id.find('\0') != std::string::npos) {
        return nullptr;
    }
    // Null when no installed entry has this id.
    return g_desktop_app_info_new(id.c_str());
}

std::string lowered(const std::string& text) {
    gchar* lower = g_ascii_strdown(text.c_str(), -1);
    std::string result(lower);
    g_free(lower);
    return result;
}

GDesktopAppInfo* entryOf(const x11::ActiveWindow& window) {
    // Application ids come first; ".desktop" is added when missing, so "org.gnome.Terminal" is
    // tried as "org.gnome.Terminal.desktop".
    for (const auto& id : {window.applicationId, window.desktopFile}) {
        if (id) {
            std::string name = id->ends_with(".desktop") ? *id : *id + ".desktop";
            if (GDesktopAppInfo* entry = entryWithId(name)) {
                return entry;
            }
        }
    }
    for (const auto& windowClass : {window.className, window.instanceName}) {
        if (!windowClass) {
            continue;
        }
        // The class must equal StartupWMClass exactly, case included.
        for (const Entry& entry : entriesWithClass()) {
            if (entry.startupClass == *windowClass) {
                if (GDesktopAppInfo* found = entryWithId(entry.id)) {
                    return found;
                }
            }
        }
    }
    for (const auto& windowClass : {window.className, window.instanceName}) {
        if (!windowClass) {
            continue;
        }
        // As written, then in ASCII lower case: "Firefox" tries "Firefox.desktop", then
        // "firefox.desktop".
        for (const std::string& name : {*windowClass, lowered(*windowClass)}) {
            if (GDesktopAppInfo* entry = entryWithId(name + ".desktop")) {
                return entry;
            }
        }
    }
    return nullptr;
}

} // namespace

AppNames namesOf(const x11::ActiveWindow& window) {
    AppNames names;
    // The entry is released once its id and name are read. "org.gnome.Terminal.desktop" gives the
    // bundle id "org.gnome.Terminal".
    if (GDesktopAppInfo* entry = entryOf(window)) {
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
        g_object_unref(entry);
    }
    // Each missing name falls back to the class, and stays empty when the window has no class
    // either.
    if (!names.bundleId) {
        names.bundleId = window.className;
    }
    if (!names.name) {
        names.name = window.className;
    }
    return names;
}

} // namespace pluvo::helper::a11y
