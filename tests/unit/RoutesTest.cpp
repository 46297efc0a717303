#include "app/Routes.hpp"

#include "pluvo/core/desktop/PasteChord.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace pluvo::helper::app;

namespace {

// The route names of a job, in order; "none" where nothing serves.
std::string names(const JobChoice& choice) {
    if (choice.routes.empty()) {
        return "none";
    }
    std::string out;
    for (const RouteChoice& route : choice.routes) {
        out += (out.empty() ? "" : " ") + std::string(routeName(route.route));
    }
    return out;
}

SessionFacts x11Session() {
    SessionFacts f;
    f.xServer = f.xKeymap = f.xinput2 = f.xtest = true;
    return f;
}

SessionFacts waylandSession(DesktopKind desktop) {
    SessionFacts f;
    f.wayland = true;
    f.desktop = desktop;
    f.compositor = f.seat = true;
    f.noX = "there is no X server (DISPLAY is not set)";
    return f;
}

SessionFacts withXwayland(SessionFacts f) {
    f.xServer = f.xKeymap = f.xinput2 = f.xtest = true;
    f.noX.clear();
    return f;
}

} // namespace

TEST(Routes, EachSessionGetsTheRoutesOfItsRow) {
    struct Row {
        const char* name;
        SessionFacts facts;
        const char* frontWindow;
        const char* keys;
        const char* clipboard;
        const char* chord;
    };
    SessionFacts noXtest = x11Session();
    noXtest.xtest = false;
    SessionFacts unreachableX;
    unreachableX.noX = "the X server of DISPLAY cannot be reached";
    SessionFacts nothing;
    nothing.noX = "there is no X server (DISPLAY is not set)";

    SessionFacts sway = withXwayland(waylandSession(DesktopKind::other));
    sway.swayIpc = sway.dataControl = sway.virtualKeyboard = true;
    SessionFacts swayAlone = waylandSession(DesktopKind::other);
    swayAlone.swayIpc = swayAlone.dataControl = swayAlone.virtualKeyboard = true;
    SessionFacts wlrootsWithUinput = waylandSession(DesktopKind::other);
    wlrootsWithUinput.uinput = true;
    SessionFacts bareCompositor = waylandSession(DesktopKind::other);

    SessionFacts gnome = withXwayland(waylandSession(DesktopKind::gnome));
    gnome.sessionBus = true;
    SessionFacts gnomeNoBus = withXwayland(waylandSession(DesktopKind::gnome));
    SessionFacts gnomeUinput = gnome;
    gnomeUinput.uinput = true;

    SessionFacts kde = withXwayland(waylandSession(DesktopKind::kde));
    kde.dataControl = kde.sessionBus = kde.kwinOnBus = true;
    SessionFacts kdeGranted = kde;
    kdeGranted.fakeInput = kdeGranted.plasmaWindows = true;
    kdeGranted.uinput = true;
    SessionFacts kdeGrantedWaylandOnly = waylandSession(DesktopKind::kde);
    kdeGrantedWaylandOnly.dataControl = kdeGrantedWaylandOnly.fakeInput = true;
    kdeGrantedWaylandOnly.plasmaWindows = true;
    SessionFacts kdeWaylandOnly = waylandSession(DesktopKind::kde);
    kdeWaylandOnly.dataControl = kdeWaylandOnly.sessionBus = kdeWaylandOnly.kwinOnBus = true;
    SessionFacts kdeNothing = waylandSession(DesktopKind::kde);

    // The wlroots family: labwc and wayfire's plugin list their toplevels; Hyprland and niri
    // also have sockets of their own.
    SessionFacts swayToplevels = withXwayland(sway);
    swayToplevels.foreignToplevel = true;
    SessionFacts swayIpcOff = swayAlone;
    swayIpcOff.swayIpc = false;
    swayIpcOff.foreignToplevel = true;
    SessionFacts labwc = withXwayland(waylandSession(DesktopKind::other));
    labwc.dataControl = labwc.virtualKeyboard = labwc.foreignToplevel = true;
    SessionFacts hyprland = withXwayland(labwc);
    hyprland.hyprlandIpc = true;
    SessionFacts niri = waylandSession(DesktopKind::other);
    niri.niriIpc = niri.foreignToplevel = niri.dataControl = niri.virtualKeyboard = true;
    SessionFacts niriWithoutCompositor = niri;
    niriWithoutCompositor.compositor = niriWithoutCompositor.seat = false;
    niriWithoutCompositor.noCompositor = "the Wayland compositor cannot be reached";

    SessionFacts noCompositor = withXwayland(waylandSession(DesktopKind::other));
    noCompositor.compositor = noCompositor.seat = false;
    noCompositor.noCompositor = "the Wayland compositor cannot be reached";

    const Row rows[] = {
        {"X11", x11Session(), "ewmh", "xinput", "x11", "xtest"},
        {"X11 without XTEST", noXtest, "ewmh", "xinput", "x11", "none"},
        {"X11 server out of reach", unreachableX, "accessibility", "none", "none", "none"},
        {"no desktop", nothing, "accessibility", "none", "none", "none"},
        {"sway with XWayland", sway, "ewmh sway accessibility", "evdev shortcuts-portal",
         "data-control", "virtual-keyboard xtest"},
        {"sway without XWayland", swayAlone, "sway accessibility", "evdev shortcuts-portal",
         "data-control", "virtual-keyboard"},
        {"a compositor with uinput only", wlrootsWithUinput, "accessibility",
         "evdev shortcuts-portal", "none", "uinput"},
        {"a compositor with nothing", bareCompositor, "accessibility", "evdev shortcuts-portal",
         "none", "none"},
        {"GNOME", gnome, "ewmh accessibility", "evdev shortcuts-portal", "x11-bridged",
         "remote-desktop-portal"},
        {"GNOME without a session bus", gnomeNoBus, "ewmh accessibility", "evdev shortcuts-portal",
         "x11-bridged", "xtest"},
        {"GNOME with uinput", gnomeUinput, "ewmh accessibility", "evdev shortcuts-portal",
         "x11-bridged", "uinput"},
        {"KDE", kde, "ewmh kwin-script accessibility", "evdev kwin-xwayland shortcuts-portal",
         "data-control", "remote-desktop-portal xtest"},
        // KWin's window list before XWayland's active window, which is no application's while
        // a Wayland window is active.
        {"KDE with the grant", kdeGranted, "kwin-windows ewmh kwin-script accessibility",
         "evdev kwin-xwayland shortcuts-portal", "data-control",
         "fake-input remote-desktop-portal uinput xtest"},
        {"KDE with the grant without XWayland", kdeGrantedWaylandOnly, "kwin-windows accessibility",
         "evdev shortcuts-portal", "data-control", "fake-input"},
        {"KDE without XWayland", kdeWaylandOnly, "kwin-script accessibility",
         "evdev shortcuts-portal", "data-control", "remote-desktop-portal"},
        {"KDE with nothing", kdeNothing, "accessibility", "evdev shortcuts-portal", "none", "none"},
        {"a compositor out of reach", noCompositor, "ewmh accessibility", "evdev shortcuts-portal",
         "x11", "xtest"},
        {"sway listing its toplevels", swayToplevels, "ewmh sway foreign-toplevel accessibility",
         "evdev shortcuts-portal", "data-control", "virtual-keyboard xtest"},
        {"sway with its IPC off", swayIpcOff, "foreign-toplevel accessibility",
         "evdev shortcuts-portal", "data-control", "virtual-keyboard"},
        {"labwc", labwc, "ewmh foreign-toplevel accessibility", "evdev shortcuts-portal",
         "data-control", "virtual-keyboard xtest"},
        {"Hyprland", hyprland, "ewmh hyprland foreign-toplevel accessibility",
         "evdev shortcuts-portal", "data-control", "virtual-keyboard xtest"},
        {"niri", niri, "niri foreign-toplevel accessibility", "evdev shortcuts-portal",
         "data-control", "virtual-keyboard"},
        {"niri's socket without its compositor", niriWithoutCompositor, "niri accessibility",
         "evdev shortcuts-portal", "none", "none"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RouteChoices choices = chooseRoutes(row.facts);
        EXPECT_EQ(names(choices.frontWindow), row.frontWindow);
        EXPECT_EQ(names(choices.keys), row.keys);
        EXPECT_EQ(names(choices.clipboard), row.clipboard);
        EXPECT_EQ(names(choices.chord), row.chord);
        for (Job job : allJobs) {
            const JobChoice& choice = choices.of(job);
            EXPECT_FALSE(choice.forced);
            // A job without a route says why; every route is the job's own.
            EXPECT_EQ(choice.routes.empty(), !choice.none.empty()) << jobName(job);
            for (const RouteChoice& route : choice.routes) {
                EXPECT_EQ(jobOf(route.route), job) << routeName(route.route);
            }
        }
    }
}

TEST(Routes, AJobWithoutARouteSaysWhy) {
    SessionFacts noXtest = x11Session();
    noXtest.xtest = false;
    EXPECT_EQ(describe(chooseRoutes(noXtest).chord), "none: the X server has no XTEST extension");

    SessionFacts nothing;
    nothing.noX = "there is no X server (DISPLAY is not set)";
    EXPECT_EQ(describe(chooseRoutes(nothing).keys),
              "none: there is no X server (DISPLAY is not set)");

    SessionFacts kde = waylandSession(DesktopKind::kde);
    EXPECT_EQ(chooseRoutes(kde).chord.none,
              "the compositor has no virtual keyboard protocol and /dev/uinput cannot be "
              "written, KWin grants this program no fake input, and no session bus answers for "
              "the remote-desktop portal");

    SessionFacts noCompositor = waylandSession(DesktopKind::other);
    noCompositor.compositor = noCompositor.seat = false;
    noCompositor.noCompositor = "the Wayland compositor cannot be reached";
    EXPECT_EQ(chooseRoutes(noCompositor).chord.none, "the Wayland compositor cannot be reached");
    EXPECT_EQ(chooseRoutes(noCompositor).clipboard.none,
              "the Wayland compositor cannot be reached");

    // Several routes are told in order, each with its reason.
    SessionFacts sway = withXwayland(waylandSession(DesktopKind::other));
    sway.virtualKeyboard = true;
    EXPECT_EQ(describe(chooseRoutes(sway).chord),
              "the first that serves: the helper's virtual keyboard (the compositor offers "
              "virtual keyboards); XTEST (XWayland windows only)");
}

TEST(Routes, OverridesForceOneRoutePerJob) {
    RouteOverrides overrides = parseRouteOverrides(
        " chord=uinput, keys = evdev,clipboard=none,,bogus,front-window=xtest,moon=sway");
    EXPECT_EQ(overrides.chord, std::optional<std::optional<Route>>(Route::uinput));
    EXPECT_EQ(overrides.keys, std::optional<std::optional<Route>>(Route::evdev));
    EXPECT_EQ(overrides.clipboard, std::optional<std::optional<Route>>(std::in_place))
        << "none turns the job off";
    EXPECT_FALSE(overrides.frontWindow) << "a route of another job is refused";
    EXPECT_EQ(overrides.problems,
              (std::vector<std::string>{"bogus", "front-window=xtest", "moon=sway"}));

    // Forced routes are taken whatever the facts say; the other jobs are chosen as usual.
    RouteChoices choices = chooseRoutes(x11Session(), overrides);
    EXPECT_EQ(names(choices.chord), "uinput");
    EXPECT_TRUE(choices.chord.forced);
    EXPECT_EQ(choices.chord.routes[0].why, "forced by PLUVO_HELPER_ROUTES");
    EXPECT_EQ(names(choices.keys), "evdev");
    EXPECT_EQ(names(choices.clipboard), "none");
    EXPECT_EQ(choices.clipboard.none, "turned off by PLUVO_HELPER_ROUTES");
    EXPECT_EQ(names(choices.frontWindow), "ewmh");
    EXPECT_FALSE(choices.frontWindow.forced);

    EXPECT_TRUE(parseRouteOverrides("").problems.empty());

    // The compositors' own window lists are front-window routes.
    for (const char* name : {"foreign-toplevel", "hyprland", "niri"}) {
        RouteOverrides forced = parseRouteOverrides(std::string("front-window=") + name);
        EXPECT_TRUE(forced.problems.empty()) << name;
        EXPECT_EQ(forced.frontWindow, std::optional<std::optional<Route>>(routeNamed(name)));
        EXPECT_EQ(names(chooseRoutes(x11Session(), forced).frontWindow), name);
    }
    EXPECT_EQ(parseRouteOverrides("chord=foreign-toplevel").problems,
              std::vector<std::string>{"chord=foreign-toplevel"});
}

TEST(Routes, NamesReadBack) {
    for (Job job : allJobs) {
        EXPECT_EQ(jobNamed(jobName(job)), job);
    }
    for (Route route : {Route::ewmh,
                        Route::swayIpc,
                        Route::plasmaWindows,
                        Route::kwinScript,
                        Route::activeFrame,
                        Route::xinput,
                        Route::evdev,
                        Route::kwinXwayland,
                        Route::shortcutsPortal,
                        Route::dataControl,
                        Route::x11,
                        Route::x11Bridged,
                        Route::virtualKeyboard,
                        Route::fakeInput,
                        Route::remoteDesktopPortal,
                        Route::uinput,
                        Route::xtest,
                        Route::hyprlandIpc,
                        Route::niriIpc,
                        Route::foreignToplevel}) {
        EXPECT_EQ(routeNamed(routeName(route)), route);
        EXPECT_FALSE(routeTitle(route).empty());
    }
    EXPECT_EQ(routeNamed("none"), std::nullopt);
}

namespace {

// A paste chord that records what it was asked.
struct FakeChord final : pluvo::core::PasteChord {
    bool isOffered = true;
    bool ready = true;
    int posts = 0, prompts = 0;
    std::vector<double> settles;
    bool offered() override { return isOffered; }
    bool canPost() override { return ready; }
    bool post(pluvo::core::ChordKeys) override {
        ++posts;
        return ready;
    }
    void prompt() override { ++prompts; }
    void settle(double limit) override { settles.push_back(limit); }
};

} // namespace

TEST(ChordChain, TheFirstMechanismThatIsOfferedServesEvenBeforeItMayPost) {
    FakeChord fake, portal, xtest;
    fake.isOffered = false;
    portal.ready = false; // offered, but the user has not consented yet
    pluvo::core::ChordChain chain({{&fake, "fake input"}, {&portal, "portal"}, {&xtest, "XTEST"}});

    EXPECT_TRUE(chain.offered());
    EXPECT_EQ(chain.servingName(), "portal");
    EXPECT_FALSE(chain.canPost()) << "XTEST behind the portal does not stand in for it";
    EXPECT_FALSE(chain.post(pluvo::core::ChordKeys::controlV));
    chain.prompt();
    chain.settle(2.0);
    EXPECT_EQ(std::vector<int>({fake.prompts, portal.prompts, xtest.prompts}),
              (std::vector<int>{1, 1, 0}))
        << "the mechanisms up to the serving one are asked";
    EXPECT_EQ(portal.settles.size(), 1u);
    EXPECT_TRUE(xtest.settles.empty());
    EXPECT_EQ(xtest.posts, 0);

    // The portal goes away: the next mechanism serves.
    portal.isOffered = false;
    EXPECT_TRUE(chain.canPost());
    EXPECT_TRUE(chain.post(pluvo::core::ChordKeys::controlShiftV));
    EXPECT_EQ(xtest.posts, 1);

    xtest.isOffered = false;
    EXPECT_FALSE(chain.offered());
    EXPECT_FALSE(chain.canPost());
    EXPECT_EQ(chain.servingName(), "");
}

TEST(ChordChain, OnlyAMechanismThatReachesEveryWindowReachesTheWindowInFront) {
    FakeChord portal, xtest;
    portal.isOffered = false;
    pluvo::core::ChordChain chain({{&portal, "portal"}, {&xtest, "XTEST", false}});

    // XTEST beside a Wayland compositor: it posts, for the X11 windows.
    EXPECT_TRUE(chain.canPost());
    EXPECT_FALSE(chain.reachesEveryWindow());
    EXPECT_TRUE(chain.post(pluvo::core::ChordKeys::controlV));
    EXPECT_EQ(xtest.posts, 1);

    portal.isOffered = true;
    EXPECT_TRUE(chain.reachesEveryWindow());
    EXPECT_EQ(chain.servingName(), "portal");

    portal.isOffered = xtest.isOffered = false;
    EXPECT_FALSE(chain.reachesEveryWindow()) << "no mechanism reaches no window";
}
