#include "MacKeyCodes.hpp"

#include <array>
#include <utility>

namespace pluvo::helper::xkb {

namespace {

struct Entry {
    std::string_view name;
    std::uint16_t code;
};

// XKB names of the evdev key codes, beside the Mac code of the same key.
constexpr Entry table[] = {
    // letters, by position (ANSI)
    {"AC01", 0x00},
    {"AC02", 0x01},
    {"AC03", 0x02},
    {"AC04", 0x03},
    {"AC06", 0x04},
    {"AC05", 0x05},
    {"AB01", 0x06},
    {"AB02", 0x07},
    {"AB03", 0x08},
    {"AB04", 0x09},
    {"LSGT", 0x0A},
    {"AB05", 0x0B},
    {"AD01", 0x0C},
    {"AD02", 0x0D},
    {"AD03", 0x0E},
    {"AD04", 0x0F},
    {"AD06", 0x10},
    {"AD05", 0x11},
    {"AE01", 0x12},
    {"AE02", 0x13},
    {"AE03", 0x14},
    {"AE04", 0x15},
    {"AE06", 0x16},
    {"AE05", 0x17},
    {"AE12", 0x18},
    {"AE09", 0x19},
    {"AE07", 0x1A},
    {"AE11", 0x1B},
    {"AE08", 0x1C},
    {"AE10", 0x1D},
    {"AD12", 0x1E},
    {"AD09", 0x1F},
    {"AD07", 0x20},
    {"AD11", 0x21},
    {"AD08", 0x22},
    {"AD10", 0x23},
    {"RTRN", 0x24},
    {"AC09", 0x25},
    {"AC07", 0x26},
    {"AC11", 0x27},
    {"AC08", 0x28},
    {"AC10", 0x29},
    {"BKSL", 0x2A},
    {"AB08", 0x2B},
    {"AB10", 0x2C},
    {"AB06", 0x2D},
    {"AB07", 0x2E},
    {"AB09", 0x2F},
    {"TAB", 0x30},
    {"SPCE", 0x31},
    {"TLDE", 0x32},
    {"BKSP", 0x33},
    {"ESC", 0x35},
    // modifiers
    {"RWIN", 0x36},
    {"LWIN", 0x37},
    {"LFSH", 0x38},
    {"CAPS", 0x39},
    {"LALT", 0x3A},
    {"LCTL", 0x3B},
    {"RTSH", 0x3C},
    {"RALT", 0x3D},
    {"RCTL", 0x3E},
    // function keys
    {"FK17", 0x40},
    {"FK18", 0x4F},
    {"FK19", 0x50},
    {"FK20", 0x5A},
    {"FK05", 0x60},
    {"FK06", 0x61},
    {"FK07", 0x62},
    {"FK03", 0x63},
    {"FK08", 0x64},
    {"FK09", 0x65},
    {"FK11", 0x67},
    {"FK13", 0x69},
    {"FK16", 0x6A},
    {"FK14", 0x6B},
    {"FK10", 0x6D},
    {"FK12", 0x6F},
    {"FK15", 0x71},
    {"FK04", 0x76},
    {"FK02", 0x78},
    {"FK01", 0x7A},
    // keypad
    {"KPDL", 0x41},
    {"KPMU", 0x43},
    {"KPAD", 0x45},
    {"NMLK", 0x47},
    {"KPDV", 0x4B},
    {"KPEN", 0x4C},
    {"KPSU", 0x4E},
    {"KPEQ", 0x51},
    {"KP0", 0x52},
    {"KP1", 0x53},
    {"KP2", 0x54},
    {"KP3", 0x55},
    {"KP4", 0x56},
    {"KP5", 0x57},
    {"KP6", 0x58},
    {"KP7", 0x59},
    {"KP8", 0x5B},
    {"KP9", 0x5C},
    // media and navigation
    {"VOL+", 0x48},
    {"VOL-", 0x49},
    {"MUTE", 0x4A},
    {"COMP", 0x6E},
    {"INS", 0x72},
    {"HOME", 0x73},
    {"PGUP", 0x74},
    {"DELE", 0x75},
    {"END", 0x77},
    {"PGDN", 0x79},
    {"LEFT", 0x7B},
    {"RGHT", 0x7C},
    {"DOWN", 0x7D},
    {"UP", 0x7E},
    // Japanese keys
    {"AE13", 0x5D},
    {"AB11", 0x5E},
    {"MUHE", 0x66},
    {"HENK", 0x68},
};

} // namespace

std::optional<std::uint16_t> macKeyCode(std::string_view xkbName) {
    for (const Entry& entry : table) {
        if (entry.name == xkbName) {
            return entry.code;
        }
    }
    return std::nullopt;
}

} // namespace pluvo::helper::xkb
