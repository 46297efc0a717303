// Where the window in front comes from. Several parts of the desktop may know it (the X11
// window manager, the compositor's own IPC, the accessibility bus); a chain asks them in order.
#pragma once

#include "pluvo/core/desktop/FrontWindow.hpp"

#include <optional>
#include <vector>

namespace pluvo::core {

class WindowSource {
public:
    virtual ~WindowSource() = default;

    // The window in front now, as this source sees it. None when the source cannot tell: it is
    // not there, it does not answer within its own bound, or the window in front is not one it
    // knows (an X11 window manager while a Wayland window has the focus). Main thread only.
    virtual std::optional<FrontWindow> frontWindow() = 0;
};

// Asks each source in turn; the first that answers names the window. The sources are not
// owned and must outlive the chain.
class WindowChain final : public WindowSource {
public:
    WindowChain() = default;
    explicit WindowChain(std::vector<WindowSource*> sources) : sources_(std::move(sources)) {}

    void add(WindowSource* source) { sources_.push_back(source); }
    // Asks `sources` from now on.
    void replace(std::vector<WindowSource*> sources) { sources_ = std::move(sources); }
    std::optional<FrontWindow> frontWindow() override;

private:
    std::vector<WindowSource*> sources_;
};

} // namespace pluvo::core
