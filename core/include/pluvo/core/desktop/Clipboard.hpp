// The desktop's clipboard as the paster uses it, with what only the process frame needs: the
// hand-over when the helper stops, and whether it can tell who read the dictated text.
#pragma once

#include "pluvo/core/Pasteboard.hpp"

namespace pluvo::core {

class Clipboard : public Pasteboard {
public:
    // Whether a request for promised data can be told to come from the application in front.
    // When false, every request says `Requester::frontApp`.
    virtual bool canTellReader() = 0;

    // Hands what the helper owns on the clipboard to whoever keeps it once the helper is gone
    // (a clipboard manager, the compositor), waiting at most `limit` seconds. False when
    // nothing was handed over; at once when the helper owns nothing or nobody can take it.
    virtual bool handOver(double limit) = 0;
};

} // namespace pluvo::core
