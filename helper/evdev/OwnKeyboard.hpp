// The name of the helper's own keyboard (the uinput device that posts the paste chord). Key
// readers, the helper's own included, skip the device of this name: its keys are the helper's,
// not the user's.
#pragma once

#include <string_view>

namespace pluvo::helper::evdev {

inline constexpr std::string_view ownKeyboardName = "pluvo-helper paste keyboard";

} // namespace pluvo::helper::evdev
