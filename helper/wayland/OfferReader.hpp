// Reading the selection of another client: its item's types are the offered MIME types, and
// the data of each type is asked for through a pipe when it is wanted. Each wait for the owner
// is bounded, every answer is bounded in size, and all the answers of one reading share one
// deadline.
//
// Main thread only.
#pragma once

#include "DataControl.hpp"
#include "pluvo/core/Pasteboard.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pluvo::helper::wayland {

// Seconds another owner has for each part of an answer; an owner that misses one is not asked
// again during that reading.
inline constexpr double answerLimit = 1.0;
// Seconds all the answers of one reading of the clipboard may take together.
inline constexpr double readingLimit = 5.0;
// The largest answer the helper takes from another owner, in bytes.
inline constexpr std::size_t answerSizeLimit = std::size_t{1} << 30;

// One reading of another owner's contents: the time left, and whether the owner has already
// failed to answer.
struct OfferReading {
    double deadline;
    bool gaveUp = false;
};

// Reads the owner's answer from `fd`, the reading end of its pipe (not blocking), to its end.
// None when the answer grows past answerSizeLimit, the pipe fails, or the owner writes nothing
// for answerLimit seconds or past the reading's deadline; the last also gives the reading up.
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
