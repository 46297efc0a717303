// The paste keystroke, posted to the focused window by one desktop mechanism.
#pragma once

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

    // Whether a chord can be posted now.
    virtual bool canPost() = 0;

    // Posts `keys` to the focused window: the modifiers the user holds are let go, the chord
    // pressed and released on the keys that type it in the active layout, and the user's
    // modifiers pressed again. These keys are the helper's own: no key source reports them.
    // False when nothing could be posted.
    virtual bool post(ChordKeys keys) = 0;

    // Asks the desktop for the right to post where the user must grant it (a consent dialog);
    // returns at once, the answer comes later. Nothing where no right is needed.
    virtual void prompt() {}
};

} // namespace pluvo::core
