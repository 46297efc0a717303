// The paste keystroke comes after the application in front has learned of the new contents.
//
// Applications that follow the selection's owner ask the new owner for its TARGETS as soon as
// the owner changes, and some act on the answer only: gnome-terminal keeps its Paste action
// disabled from the change until the answer says there is text, so a Control+Shift+V that
// reaches it in between is dropped (posted right after the helper took the clipboard, it always
// did). The helper therefore serves the requests that follow its taking of the selection until
// the front application has asked, before the chord goes out; where that application does not
// ask, nothing is waited for:
//
// - a client that watches no selection owner (no XFixes selection input, as the server's
//   resource counts tell) never asks;
// - a client that watches is waited for at the first paste into it, briefly, and remembered as
//   one that asks or one that does not;
// - one that asks is waited for at every paste, up to a longer limit (a busy machine may delay
//   its answer); one that did not ask in time is remembered as one that does not;
// - every client that asks for the targets soon after the helper took the selection with
//   contents that no keystroke follows (the user's clipboard given back, text left on it) is
//   remembered as one that asks: a client that answered a probe late is known from the next
//   paste on.
//
// Only CLIPBOARD is waited for: the applications that paste PRIMARY with a key (xterm,
// rxvt-unicode) read it at once and follow no owner.
#pragma once

#include "x11/FrontClient.hpp"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace pluvo::helper::x11 {

// Seconds the chord waits for a watching client not yet known to ask, and for one known to ask.
inline constexpr double ownerNoticeProbe = 0.15;
inline constexpr double ownerNoticeLimit = 0.5;

// Seconds after the helper took the selection, with contents no keystroke follows, within which
// a request for the targets shows a client that asks upon a change of owner.
inline constexpr double ownerNoticeWindow = 1.0;

class OwnerNotices {
public:
    // What is known of the client: whether it asks upon a change of owner; none when unknown.
    std::optional<bool> asks(const XClient& client) const;

    // Seconds to wait for the client's request: 0 for one that does not ask, the probe for one
    // not known yet, the limit for one known to ask. `watches`: whether the client watches
    // selection owners at all (none when that cannot be told).
    double waitFor(const XClient& client, std::optional<bool> watches) const;

    // What one wait showed.
    void learn(const XClient& client, bool asked);

    // Clients remembered at most; the oldest is forgotten first.
    static constexpr std::size_t capacity = 64;

private:
    std::vector<std::pair<XClient, bool>> known_; // oldest first
};

} // namespace pluvo::helper::x11
