// Reading the contents another client owns on a selection (CLIPBOARD, PRIMARY): its targets, then
// the data of each target asked for, every answer bounded in time and the whole reading too.
#pragma once

#include "Atoms.hpp"
#include "clipboard/ReadingLimits.hpp"
#include "pluvo/core/Pasteboard.hpp"
#include "x11/XConnection.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include <xcb/xcb.h>

namespace pluvo::helper::x11 {

// The time and memory bounds of a reading (see ReadingLimits.hpp): each answer, and each step of
// an INCR transfer, is due within answerLimit seconds.
using clipboard::answerLimit;
using clipboard::readingLimit;
using clipboard::readingMemoryLimit;

// The targets of an owner's list that a reading considers: the first ones.
inline constexpr std::size_t targetLimit = 1024;

// The type and format a target's data came in, so that it is served again the same way.
struct Form {
    xcb_atom_t type;
    std::uint8_t format;
};
using Forms = std::unordered_map<std::string, Form>;

class ForeignReader {
public:
    // Reads `selection`; `forms` learns the form of every target read.
    ForeignReader(XConnection& x, AtomTable& atoms, Forms& forms, xcb_atom_t selection);

    // The item of the current owner, read on demand: its types are the owner's data targets.
    std::shared_ptr<core::PasteboardItem> item();

    // Whether `property` of the helper's window is one the readings use.
    bool isReadProperty(xcb_atom_t property) const;

private:
    struct Reading;
    class ForeignItem;
    class Conversion;
    struct Converted {
        xcb_atom_t type;
        std::uint8_t format;
        core::Bytes bytes;
    };

    // Converts `target`, taking at most `most` bytes and no more than the reading has room
    // for; a larger answer is refused or cut to fit. The steps of a conversion (asking, the
    // answer, the value read whole or in INCR parts) are the states of a Conversion.
    enum class Overflow { refuse, cut };
    std::optional<Converted> convert(Reading& reading, xcb_atom_t target, Overflow overflow,
                                     std::size_t most);
    // The property the next conversion is answered in: the readings take turns through a few.
    xcb_atom_t nextReadProperty();
    std::vector<std::string> readTargets(Reading& reading);
    std::optional<core::Bytes> readData(Reading& reading, const std::string& type);

    XConnection& x_;
    AtomTable& atoms_;
    Forms& forms_;
    const xcb_atom_t selection_;
    unsigned nextProperty_ = 0;
    std::vector<xcb_atom_t> readProperties_;
};

} // namespace pluvo::helper::x11
