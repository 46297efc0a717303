// The paste keystroke, posted to the focused window by one desktop mechanism.
#pragma once

#include <string>
#include <vector>

namespace pluvo::core {

// The keys that paste in an application.
enum class ChordKeys {
    controlV,      // most applications
    controlShiftV, // terminal emulators
    shiftInsert,   // the PRIMARY selection's paste of older X11 programs
};

class PasteChord {
public:
    virtual ~PasteChord() = default;

    // Whether the desktop offers this mechanism at all, whether or not it can post right now
    // (a portal that is on the bus and offers a keyboard, though the user has not consented
    // yet). Most mechanisms are there for the whole run once opened.
    virtual bool offered() { return true; }

    // Whether a chord can be posted now.
    virtual bool canPost() = 0;

    // Whether a posted chord reaches whichever window is in front. XTEST on a Wayland session
    // reaches only the X11 windows of XWayland, not the Wayland windows.
    virtual bool reachesEveryWindow() { return true; }

    // Does now what the next `post` would otherwise start with and takes time (a keymap to
    // compile and hand over), so that the post itself is quick.
    virtual void prepare() {}

    // Posts `keys` to the focused window: the modifiers the user holds are let go, the chord
    // pressed and released on the keys that type it in the active layout, and the user's
    // modifiers pressed again. These keys are the helper's own: no key source reports them.
    // False when nothing could be posted.
    virtual bool post(ChordKeys keys) = 0;

    // Asks the desktop for the right to post where the user must grant it (a consent dialog);
    // returns at once, the answer comes later. Nothing where no right is needed.
    virtual void prompt() {}

    // Waits, at most `limit` seconds, while the mechanism is still finding out whether it is
    // offered or is bringing back a right granted earlier (a portal session being restored),
    // so that the next `canPost` tells the settled answer. Returns at once otherwise. Nothing
    // else of the helper runs meanwhile.
    virtual void settle(double /*limit*/) {}
};

// Several mechanisms in order of preference: the first one that is offered serves. Chords are
// not owned and must outlive the chain.
class ChordChain final : public PasteChord {
public:
    struct Link {
        PasteChord* chord;
        std::string name; // a few words for diagnostics
        // The chord reaches every window (not only XWayland's, as XTEST on a Wayland session).
        bool everyWindow = true;
    };

    explicit ChordChain(std::vector<Link> links = {}) : links_(std::move(links)) {}

    // Serves through `links` from now on (the desktop opened new mechanisms).
    void relink(std::vector<Link> links) { links_ = std::move(links); }

    bool offered() override { return serving() != nullptr; }
    bool canPost() override;
    // Whether the mechanism that serves reaches every window; false where none serves.
    bool reachesEveryWindow() override;
    bool post(ChordKeys keys) override;
    void prepare() override;
    // Prompts the mechanisms up to the one that serves: a right granted to an earlier one makes
    // it serve instead.
    void prompt() override;
    void settle(double limit) override;

    // The name of the mechanism that serves now, or empty.
    std::string servingName();

private:
    const Link* serving();

    std::vector<Link> links_;
};

} // namespace pluvo::core
