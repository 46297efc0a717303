// The paste keystroke through KWin's fake input (org_kde_kwin_fake_input), which KWin offers
// only to a program whose desktop entry names the interface in X-KDE-Wayland-Interfaces, with
// Exec= the program's exact path. The chord's keys are found in the seat's keymap and sent as
// evdev key codes; KWin works the modifier state out itself, as for a physical keyboard.
//
// Main thread only.
#pragma once

#include "pluvo/core/desktop/PasteChord.hpp"
#include "wayland/WaylandConnection.hpp"
#include "xkb/ChordSteps.hpp"
#include "xkb/Keymap.hpp"

#include <functional>
#include <memory>

struct org_kde_kwin_fake_input;

namespace pluvo::helper::kde {

// The name and the reason the helper gives KWin when it asks for fake input.
inline constexpr const char* fakeInputApplication = "Pluvo";
inline constexpr const char* fakeInputReason = "Pastes dictated text with Control+V.";

class FakeInputChord final : public core::PasteChord {
public:
    using KeymapSource = std::function<const xkb::Keymap*()>;
    using GroupSource = std::function<std::uint32_t()>;
    // Called with the keys of each chord before they are sent, for the key sources that would
    // see them come back (XWayland's, where KWin shows X11 clients the keys).
    using OwnKeys = std::function<void(const std::vector<xkb::ChordKey>&)>;

    // Binds the interface where KWin offers it to this program; none otherwise.
    static std::unique_ptr<FakeInputChord> open(wayland::WaylandConnection& wayland,
                                                KeymapSource keymap, GroupSource group,
                                                OwnKeys ownKeys = {});
    ~FakeInputChord() override;
    FakeInputChord(const FakeInputChord&) = delete;
    FakeInputChord& operator=(const FakeInputChord&) = delete;

    // A live connection and a keymap to find the keys on.
    bool canPost() override;
    // Sends the chord's keys with the steps' pauses; true once KWin has taken them.
    bool post(core::ChordKeys keys) override;

private:
    FakeInputChord(wayland::WaylandConnection& wayland, org_kde_kwin_fake_input* input,
                   KeymapSource keymap, GroupSource group, OwnKeys ownKeys)
        : wayland_(wayland), input_(input), keymap_(std::move(keymap)), group_(std::move(group)),
          ownKeys_(std::move(ownKeys)) {}

    wayland::WaylandConnection& wayland_;
    org_kde_kwin_fake_input* input_;
    KeymapSource keymap_;
    GroupSource group_;
    OwnKeys ownKeys_;
};

} // namespace pluvo::helper::kde
