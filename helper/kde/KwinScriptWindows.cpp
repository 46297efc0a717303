#include "KwinScriptWindows.hpp"

#include "loop/MainQueue.hpp"
#include "pluvo/core/Files.hpp"

#include <glib/gstdio.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace pluvo::helper::kde {

namespace {

constexpr const char* kwinName = "org.kde.KWin";
constexpr const char* scriptingPath = "/Scripting";
constexpr const char* scriptingInterface = "org.kde.kwin.Scripting";
constexpr const char* scriptInterface = "org.kde.kwin.Script";
// The longest report taken.
constexpr std::size_t reportLimit = std::size_t{64} * 1024;

constexpr const char* reportXml = R"(<node>
  <interface name="org.pluvo.Helper.ActiveWindow">
    <method name="Report"><arg type="s" direction="in"/></method>
  </interface>
</node>)";

std::optional<std::string> member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

} // namespace

std::string activeWindowScript(std::string_view busName) {
    std::string script = R"js((function () {
    var helper = ")js";
    script += busName;
    script += R"js(";
    function text(value) {
        return value === undefined || value === null ? "" : String(value);
    }
    function report(window) {
        var info = {};
        if (window) {
            info = {
                pid: window.pid,
                desktopFile: text(window.desktopFileName),
                resourceClass: text(window.resourceClass),
                resourceName: text(window.resourceName),
                caption: text(window.caption)
            };
        }
        callDBus(helper, "/org/pluvo/Helper/ActiveWindow", "org.pluvo.Helper.ActiveWindow",
                 "Report", JSON.stringify(info));
    }
    // KWin 6 speaks of windows, KWin 5 of clients.
    var activated = workspace.windowActivated || workspace.clientActivated;
    activated.connect(report);
    report(workspace.activeWindow !== undefined ? workspace.activeWindow
                                                : workspace.activeClient);
})();
)js";
    return script;
}

std::optional<std::optional<core::FrontWindow>> windowOfReport(std::string_view report) {
    if (report.size() > reportLimit) {
        return std::nullopt;
    }
    nlohmann::json info = nlohmann::json::parse(report, nullptr, false);
    if (info.is_discarded() || !info.is_object()) {
        return std::nullopt;
    }
    if (info.empty()) {
        return std::optional<core::FrontWindow>();
    }
    core::FrontWindow front;
    front.origin = core::FrontWindow::Origin::compositor;
    if (auto pid = info.find("pid");
        pid != info.end() && pid->is_number_integer() && *pid > 0 && *pid <= 0x7fffffff) {
        front.processId = pid->get<std::int32_t>();
    }
    front.desktopId = member(info, "desktopFile");
    // KWin's resource name of a Wayland window is its program's name, which names no
    // application: the class (the app id, or an X11 window's class) does.
    front.className = member(info, "resourceClass");
    front.title = member(info, "caption");
    return std::optional<core::FrontWindow>(std::move(front));
}

KwinScriptWindows::KwinScriptWindows(GDBusConnection* bus, GMainContext* context,
                                     std::filesystem::path scriptDirectory)
    : bus_(Ref<GDBusConnection>::retain(bus)), own_(context),
      self_(std::make_shared<KwinScriptWindows*>(this)) {
    plugin_ = "pluvo-helper-active-window-" + std::to_string(getpid());
    scriptFile_ = std::move(scriptDirectory) / (plugin_ + ".js");
    own_.within([this] {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(reportXml, nullptr);
        static const GDBusInterfaceVTable vtable{
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                const gchar* text = "";
                if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
                    g_variant_get(parameters, "(&s)", &text);
                }
                runGuarded([&] { static_cast<KwinScriptWindows*>(self)->report(sender, text); });
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        registration_ = g_dbus_connection_register_object(
            bus_.get(), scriptReportPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        nameWatch_ = g_bus_watch_name_on_connection(
            bus_.get(), kwinName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
                runGuarded([&] { static_cast<KwinScriptWindows*>(self)->kwinAppeared(owner); });
            },
            [](GDBusConnection*, const gchar*, gpointer self) {
                runGuarded([&] { static_cast<KwinScriptWindows*>(self)->kwinVanished(); });
            },
            this, nullptr);
    });
}

KwinScriptWindows::~KwinScriptWindows() {
    unload();
    *self_ = nullptr;
    if (nameWatch_) {
        g_bus_unwatch_name(nameWatch_);
    }
    if (registration_) {
        g_dbus_connection_unregister_object(bus_.get(), registration_);
    }
}

void KwinScriptWindows::call(const char* path, const char* interface, const char* method,
                             GVariant* parameters, std::function<void(GVariant*)> done) {
    struct Pending {
        std::weak_ptr<KwinScriptWindows*> owner;
        std::function<void(GVariant*)> done;
    };
    auto* inFlight = new Pending{self_, std::move(done)};
    own_.within([&] {
        g_dbus_connection_call(
            bus_.get(), kwin_.c_str(), path, interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, kwinCallTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                auto owner = pending->owner.lock();
                if (owner && *owner) {
                    runGuarded([&] { pending->done(reply); });
                }
                if (reply) {
                    g_variant_unref(reply);
                }
            },
            inFlight);
    });
}

void KwinScriptWindows::kwinAppeared(const std::string& owner) {
    kwin_ = owner;
    kwinGone_ = false;
    kept_.reset();
    load();
}

void KwinScriptWindows::kwinVanished() {
    // A KWin that comes back has lost the script: it is loaded again then.
    kwin_.clear();
    kwinGone_ = true;
    kept_.reset();
    state_ = State::waiting;
}

void KwinScriptWindows::load() {
    const char* name = g_dbus_connection_get_unique_name(bus_.get());
    if (!name || !core::replaceFile(scriptFile_, activeWindowScript(name))) {
        state_ = State::failed;
        return;
    }
    state_ = State::loading;
    waited_ = false;
    call(scriptingPath, scriptingInterface, "loadScript",
         g_variant_new("(ss)", scriptFile_.c_str(), plugin_.c_str()), [this](GVariant* reply) {
             std::int32_t id = -1;
             if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(i)"))) {
                 g_variant_get(reply, "(i)", &id);
             }
             if (id < 0) {
                 state_ = State::failed;
                 return;
             }
             run(id, 0);
         });
}

void KwinScriptWindows::run(std::int32_t id, int attempt) {
    // KWin 6 puts a loaded script at /Scripting/Script<id>, KWin 5 at /<id>; either way
    // `start` runs every script loaded and not yet running.
    std::string path;
    const char* interface = scriptInterface;
    const char* method = "run";
    if (attempt == 0) {
        path = "/Scripting/Script" + std::to_string(id);
    } else if (attempt == 1) {
        path = "/" + std::to_string(id);
    } else {
        path = scriptingPath;
        interface = scriptingInterface;
        method = "start";
    }
    call(path.c_str(), interface, method, nullptr, [this, id, attempt](GVariant* reply) {
        if (reply) {
            state_ = State::running;
        } else if (attempt < 2) {
            run(id, attempt + 1);
        } else {
            state_ = State::failed;
        }
    });
}

void KwinScriptWindows::report(const gchar* sender, const gchar* text) {
    // Only KWin speaks for the script; anyone else on the bus is not listened to.
    if (kwin_.empty() || !sender || kwin_ != sender) {
        return;
    }
    if (auto window = windowOfReport(text)) {
        kept_ = std::move(*window);
    }
}

std::optional<core::FrontWindow> KwinScriptWindows::frontWindow() {
    // Until the first report, KWin may not have been seen on the bus yet, or the script may be
    // loading: a script that stays silent costs one wait, not one per question.
    if (!kept_ && !waited_ && state_ != State::failed) {
        waited_ = true;
        own_.waitUntil([this] { return kept_ || state_ == State::failed || kwinGone_; },
                       firstReportLimit);
    }
    return kept_ ? *kept_ : std::nullopt;
}

void KwinScriptWindows::unload() {
    if (state_ != State::waiting && !kwin_.empty()) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus_.get(), kwin_.c_str(), scriptingPath, scriptingInterface, "unloadScript",
            g_variant_new("(s)", plugin_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            kwinCallTimeoutMs / 4, nullptr, nullptr);
        if (reply) {
            g_variant_unref(reply);
        }
    }
    state_ = State::waiting;
    g_unlink(scriptFile_.c_str());
}

} // namespace pluvo::helper::kde
