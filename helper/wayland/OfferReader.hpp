// Reading the selection of another client: its item's types are the offered MIME types, and
// the data of each type is asked for through a pipe when it is wanted. Each wait for the owner
// is bounded, and all the answers of one reading share one deadline and one bound of memory.
//
// Main thread only.
#pragma once

#include "DataControl.hpp"
#include "clipboard/ReadingLimits.hpp"
#include "pluvo/core/Pasteboard.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pluvo::helper::wayland {

// The time and memory bounds of a reading (see ReadingLimits.hpp).
using clipboard::answerLimit;
using clipboard::readingLimit;
using clipboard::readingMemoryLimit;

// One reading of another owner's contents: the time left, whether the owner has already failed
// to answer, and the bytes of data taken so far.
struct OfferReading {
    double deadline;
    bool gaveUp = false;
    std::size_t held = 0;
};

// Reads the owner's answer from `fd`, the reading end of its pipe (not blocking), to its end,
// and counts it as held by the reading. None when the answer does not fit in what the reading
// may still hold, the pipe fails, the owner writes nothing for answerLimit seconds, or the
// reading's deadline passes (while the owner is silent, or while its data still flows); the
// last two also give the reading up. A short answer already whole in the pipe is taken even
// past the deadline.
std::optional<core::Bytes> readAnswer(int fd, OfferReading& reading);

class OfferReader {
public:
    // `usable` tells whether the selection can still be read (the compositor still there).
    OfferReader(WaylandConnection& wayland, std::function<bool()> usable)
        : wayland_(wayland), usable_(std::move(usable)) {}

    // The item of `offer`, its data read on demand, all of it within one reading's deadline
    // from now.
    std::shared_ptr<core::PasteboardItem> item(std::shared_ptr<DataOffer> offer);

private:
    class ForeignItem;

    // The data of `type`: the owner is asked to write it into a pipe, and it is read from there.
    std::optional<core::Bytes> read(DataOffer& offer, const std::string& type,
                                    OfferReading& reading);

    WaylandConnection& wayland_;
    std::function<bool()> usable_;
};

} // namespace pluvo::helper::wayland
