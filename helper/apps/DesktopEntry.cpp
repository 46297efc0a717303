#include "DesktopEntry.hpp"

#include <gio/gdesktopappinfo.h>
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

} // namespace

DesktopEntries::~DesktopEntries() {
    if (monitor_) {
        g_signal_handler_disconnect(monitor_.get(), changed_);
    }
}

const std::vector<DesktopEntries::Entry>& DesktopEntries::entriesWithClass() {
    if (!monitor_) {
        monitor_ = Ref<GAppInfoMonitor>::adopt(g_app_info_monitor_get());
        changed_ = g_signal_connect_swapped(
            monitor_.get(), "changed",
            G_CALLBACK(+[](DesktopEntries* self) { self->classEntriesRead_ = false; }), this);
    }
    if (!classEntriesRead_) {
        classEntries_.clear();
        GList* all = g_app_info_get_all();
        for (GList* item = all; item; item = item->next) {
            auto* info = G_DESKTOP_APP_INFO(item->data);
            const char* id = g_app_info_get_id(G_APP_INFO(info));
            const char* startupClass = g_desktop_app_info_get_startup_wm_class(info);
            if (id && startupClass && *startupClass) {
                classEntries_.push_back({id, startupClass});
            }
        }
        g_list_free_full(all, g_object_unref);
        classEntriesRead_ = true;
    }
    return classEntries_;
}

Ref<GDesktopAppInfo> DesktopEntries::entryOf(const core::FrontWindow& window) {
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
        for (const Entry& entry : entriesWithClass()) {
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
