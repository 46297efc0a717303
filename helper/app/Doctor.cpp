#include "Doctor.hpp"

#include "Desktop.hpp"
#include "evdev/EvdevKeySource.hpp"
#include "kde/KwinSettings.hpp"
#include "portal/Requests.hpp"
#include "wayland/CompositorSockets.hpp"

#include <cstdio>
#include <filesystem>

namespace pluvo::helper::app {

namespace {

// Whether a route serves now, and in a few words why not. A route that does part of the job
// (XTEST beside a Wayland compositor) or that is there but does nothing yet (a shortcut portal
// before it has bound the shortcut) says so in `state`, and does not serve.
struct Status {
    Status(bool servesNow = true, std::string why = {}, std::string instead = {})
        : serves(servesNow), note(std::move(why)), state(std::move(instead)) {}
    bool serves;
    std::string note;
    std::string state; // in place of "does not serve now"
};

Status statusOf(Route route, const SessionFacts& facts, const Findings& found) {
    switch (route) {
    case Route::ewmh:
        return {true, facts.wayland ? "while an X11 window is in front" : ""};
    case Route::activeFrame:
        return {found.accessibility, found.accessibility ? "" : found.noAccessibility};
    case Route::hyprlandIpc:
        return {found.hyprlandAnswers, found.hyprlandAnswers ? "" : "its socket does not answer"};
    case Route::niriIpc:
        return {found.niriAnswers, found.niriAnswers ? "" : "its socket does not answer"};
    case Route::foreignToplevel:
        return {true, found.accessibility
                          ? "its process where the application owns its id on the session bus "
                            "or shows its window on the accessibility bus"
                          : "its process where the application owns its id on the session bus"};
    case Route::evdev:
        if (found.readableKeyboards > 0) {
            return {true, std::to_string(found.readableKeyboards) + " keyboard" +
                              (found.readableKeyboards == 1 ? "" : "s") + " under " +
                              found.inputDirectory + " can be read"};
        }
        return {false, "no keyboard under " + found.inputDirectory + " can be read"};
    case Route::kwinXwayland:
        return {found.eavesdrops, found.eavesdrops
                                      ? "kwinrc's XwaylandEavesdrops lets it"
                                      : "kwinrc's XwaylandEavesdrops is not All or Combinations"};
    case Route::shortcutsPortal:
        if (!found.shortcutsPortal) {
            return {false, "no running portal offers global shortcuts"};
        }
        return {false,
                "it hears the shortcut only once it has bound it: the helper asks when the host "
                "configures the shortcut, and the user confirms the portal's dialog",
                "offered, hears nothing yet"};
    case Route::xtest:
        if (facts.wayland) {
            return {false,
                    "it reaches XWayland's windows only: a paste into a Wayland window is not "
                    "read, and permissions answers post false",
                    "serves X11 windows only"};
        }
        return {};
    case Route::remoteDesktopPortal:
        return {found.remoteKeyboard,
                found.remoteKeyboard
                    ? "types once the user consents (the host asks with a permissions prompt)"
                    : "no running portal offers a remote-desktop keyboard"};
    default:
        return {};
    }
}

std::string line(const std::string& text) {
    return "  " + text + "\n";
}

} // namespace

std::string doctorReport(const SessionFacts& facts, const RouteChoices& routes,
                         const RouteOverrides& overrides, const Findings& found) {
    std::string out = "pluvo-helper --doctor: " + found.session + "\n";
    for (const std::string& problem : overrides.problems) {
        out += std::string(routesVariable) + ": '" + problem +
               "' is not a job=route pair the helper knows; ignored\n";
    }
    std::vector<std::string> help;
    const bool noDesktop = !facts.wayland && !facts.xServer;
    if (noDesktop) {
        help.emplace_back("start the helper inside a desktop session (DISPLAY or WAYLAND_DISPLAY "
                          "set)");
    }
    for (Job job : allJobs) {
        const JobChoice& choice = routes.of(job);
        out += "\n" + std::string(jobTitle(job)) + "\n";
        if (choice.routes.empty()) {
            out += line("none: " + choice.none);
        }
        bool served = false;
        for (const RouteChoice& route : choice.routes) {
            const Status status = statusOf(route.route, facts, found);
            std::string text = std::string(routeTitle(route.route)) + " (" + route.why + "): ";
            if (status.serves && !served) {
                text += "serves";
                served = true;
            } else if (status.serves) {
                text += "would serve after the one above";
            } else if (!status.state.empty()) {
                text += status.state;
            } else {
                text += "does not serve now";
            }
            if (!status.note.empty()) {
                text += ", " + status.note;
            }
            out += line(text);
        }
        if (served || noDesktop) {
            continue;
        }
        // What would give the job a route: the first way, then the others ("or ...").
        const std::size_t before = help.size();
        auto offer = [&](std::string text) {
            const std::string prefix = std::string(jobTitle(job)) + ": ";
            help.push_back(prefix + (help.size() > before ? "or " : "") + std::move(text));
        };
        switch (job) {
        case Job::keys:
            if (facts.wayland) {
                offer("join the input group (sudo usermod -aG input $USER, "
                      "then log in again), so that the keyboards under " +
                      found.inputDirectory + " can be read");
                if (facts.desktop == DesktopKind::kde) {
                    offer("set XwaylandEavesdrops=All in the [Xwayland] "
                          "group of ~/.config/kwinrc and start the helper with "
                          "DISPLAY set");
                }
                if (choice.has(Route::shortcutsPortal) && found.shortcutsPortal) {
                    offer(std::string("confirm the shortcut portal's dialog when the host "
                                      "sets the shortcut (the helper binds it then); ") +
                          (facts.desktop == DesktopKind::gnome
                               ? "GNOME cannot bind the Super key alone: choose another key, "
                                 "or bind \"Push to talk\" to other keys in GNOME's settings"
                               : "where the dialog binds no key, bind \"Push to talk\" in the "
                                 "desktop's settings"));
                } else {
                    offer("run the desktop's portal with global shortcuts "
                          "(xdg-desktop-portal with xdg-desktop-portal-kde, or GNOME "
                          "48 and later)");
                }
            }
            break;
        case Job::chord:
            if (facts.desktop == DesktopKind::kde && !facts.fakeInput) {
                offer("add KWin's grant, a desktop entry in "
                      "~/.local/share/applications with Exec=" +
                      found.executable +
                      " and X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,"
                      "org_kde_plasma_window_management (the package installs one for "
                      "/usr/libexec/pluvo/pluvo-helper)");
            }
            if (choice.has(Route::remoteDesktopPortal) && !found.remoteKeyboard) {
                offer("install and start the desktop's portal "
                      "(xdg-desktop-portal with xdg-desktop-portal-kde or "
                      "xdg-desktop-portal-gnome)");
            }
            if (facts.wayland && !facts.uinput) {
                offer("let your user write /dev/uinput (a udev "
                      "rule such as KERNEL==\"uinput\", GROUP=\"input\", "
                      "MODE=\"0660\")");
            }
            break;
        case Job::clipboard:
            if (facts.wayland && facts.compositor && !facts.dataControl) {
                offer("the compositor offers no data control; with "
                      "DISPLAY set the helper uses XWayland's clipboard for X11 "
                      "windows");
            }
            break;
        case Job::frontWindow:
            break;
        }
    }
    out += "\nfields and web sites\n";
    out += line("the accessibility bus: " +
                (found.accessibility ? std::string("serves") : "none: " + found.noAccessibility));
    if (!found.accessibility) {
        help.emplace_back("fields and web sites: turn the desktop's accessibility on (gsettings "
                          "set org.gnome.desktop.interface toolkit-accessibility true), or "
                          "install at-spi2-core");
    }
    out += "\nwhat would help\n";
    if (help.empty()) {
        out += line("nothing: every job has a route that serves");
    }
    for (const std::string& item : help) {
        out += line("- " + item);
    }
    return out;
}

namespace {

// Whether the portal running on `bus` offers `interface`, and the value of its property
// `property` (0 where it has none). A portal that is not running is not started: the doctor
// changes nothing on the desktop.
std::optional<std::uint32_t> portalProperty(GDBusConnection* bus, const char* interface,
                                            const char* property) {
    if (!bus) {
        return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, portal::portalName, portal::portalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (!reply) {
        return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::uint32_t number = 0;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        number = g_variant_get_uint32(value);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return number;
}

} // namespace

int runDoctor() {
    const Session session = Session::fromEnvironment();
    GMainContext* context = g_main_context_default();
    std::unique_ptr<Desktop> desktop = Desktop::survey(session, context);
    const SessionFacts& facts = desktop->facts();

    Findings found;
    found.session = describeSession(session);
    std::error_code error;
    found.executable = std::filesystem::read_symlink("/proc/self/exe", error).string();
    found.inputDirectory = session.inputDirectory;
    if (facts.wayland) {
        evdev::EvdevKeySource keyboards(
            session.inputDirectory, []() -> const xkb::Keymap* { return nullptr; }, context);
        keyboards.start([](const core::RawKey&) {});
        found.readableKeyboards = static_cast<int>(keyboards.openKeyboards());
        keyboards.stop();
        const kde::Eavesdrops eavesdrops = kde::xwaylandEavesdrops(
            session.configHome, std::vector<std::filesystem::path>(session.configDirs.begin(),
                                                                   session.configDirs.end()));
        found.eavesdrops =
            eavesdrops == kde::Eavesdrops::all || eavesdrops == kde::Eavesdrops::combinations;
        GDBusConnection* bus = desktop->atspi().buses().sessionBus();
        found.shortcutsPortal =
            portalProperty(bus, "org.freedesktop.portal.GlobalShortcuts", "version").has_value();
        found.remoteKeyboard =
            portalProperty(bus, "org.freedesktop.portal.RemoteDesktop", "AvailableDeviceTypes")
                .value_or(0) &
            1u;
    }
    if (session.hyprlandSocket) {
        found.hyprlandAnswers =
            wayland::CompositorSocketWindows(wayland::CompositorSocketWindows::Kind::hyprland,
                                             *session.hyprlandSocket)
                .answers();
    }
    if (session.niriSocket) {
        found.niriAnswers = wayland::CompositorSocketWindows(
                                wayland::CompositorSocketWindows::Kind::niri, *session.niriSocket)
                                .answers();
    }
    found.accessibility = desktop->accessibility().available();
    if (!found.accessibility) {
        found.noAccessibility = desktop->atspi().buses().whyUnavailable();
    }
    const std::string report = doctorReport(facts, desktop->routes(), desktop->overrides(), found);
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace pluvo::helper::app
