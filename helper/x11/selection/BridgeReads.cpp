#include "BridgeReads.hpp"

namespace pluvo::helper::x11 {

core::Requester BridgeReads::requester(const ReadSource& source) {
    // A request the server cannot tell apart from the compositor's is taken for one of its
    // own: on such a session, Wayland windows read through it.
    const bool compositor = source.fromCompositor.value_or(true);
    const bool ownRead = compositor && !compositorHasRead_;
    if (compositor) {
        compositorHasRead_ = true;
    }
    if (source.active && isApplicationWindow(*source.active)) {
        return source.fromFront.value_or(true) ? core::Requester::frontApp : core::Requester::other;
    }
    if (compositor && !ownRead) {
        return core::Requester::frontApp;
    }
    return core::Requester::other;
}

} // namespace pluvo::helper::x11
