// The process behind a window that the compositor names by its app id alone (its toplevel
// list tells no process), from what else the session tells:
//
// - the application's name on the session bus: a GApplication (GTK) owns its application id,
//   which is its windows' app id; a KDE application owns it, or it with "-PID" after it, where
//   one runs for each process;
// - the accessibility bus's active frame, where it is the same window: the same title, or an
//   application named like the app id.
//
// None where neither tells (a terminal without accessibility, an application started with
// NO_AT_BRIDGE=1 that owns no name): a process is never guessed.
#pragma once

#include "pluvo/core/desktop/Windows.hpp"

#include <cstdint>
#include <functional>
#include <gio/gio.h>
#include <optional>
#include <string_view>

namespace pluvo::helper::apps {

// Whether the accessibility bus's active frame `frame` is the toplevel `toplevel` the
// compositor names: the same title, or the toplevel's app id is the frame's application's id or
// name (in any case).
bool sameWindow(const core::FrontWindow& toplevel, const core::FrontWindow& frame);

// The process that owns `appId` on `bus` (or, for want of it, the one name "APPID-PID" there
// is), asked without starting anything; none where no process owns it, or `appId` is no bus
// name.
std::optional<std::int32_t> busOwnerOf(GDBusConnection* bus, std::string_view appId);

class WindowProcess {
public:
    using Bus = std::function<GDBusConnection*()>;
    // `bus` gives the session bus, when it can be reached; `frames` is the accessibility bus's
    // active frame, which must outlive this.
    WindowProcess(Bus bus, core::WindowSource* frames) : bus_(std::move(bus)), frames_(frames) {}

    std::optional<std::int32_t> of(const core::FrontWindow& toplevel);

private:
    Bus bus_;
    core::WindowSource* frames_;
};

} // namespace pluvo::helper::apps
