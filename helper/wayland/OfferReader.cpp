#include "OfferReader.hpp"

#include "clipboard/GrowingBuffer.hpp"
#include "loop/Handles.hpp"
#include "loop/Timers.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace pluvo::helper::wayland {

namespace {

using clipboard::GrowingBuffer;

// Bytes read at a time, at most: the pipe's size.
constexpr std::size_t readStep = std::size_t{1} << 20;

int milliseconds(double seconds) {
    return static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000));
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Waits until `fd` has something to read (or its writer has gone), for answerLimit seconds and
// no later than the reading's deadline; false when the owner lets that time pass.
bool awaitAnswer(int fd, const OfferReading& reading) {
    for (;;) {
        const double left = std::min(answerLimit, reading.deadline - now());
        pollfd wanted{fd, POLLIN, 0};
        int ready = left > 0 ? poll(&wanted, 1, milliseconds(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

} // namespace

std::optional<core::Bytes> readAnswer(int fd, OfferReading& reading) {
    // What the reading may still hold; one byte more tells an answer that does not fit.
    const std::size_t room = readingMemoryLimit - std::min(readingMemoryLimit, reading.held);
    GrowingBuffer buffer;
    std::size_t clockedAt = 0; // the size at which the clock was last looked at
    for (;;) {
        if (buffer.size() > room) {
            return std::nullopt; // left out: the other types are still read
        }
        if (buffer.size() >= clockedAt + readStep) {
            // Data that keeps flowing does not hold the reading past its deadline.
            clockedAt = buffer.size();
            if (now() >= reading.deadline) {
                reading.gaveUp = true;
                return std::nullopt;
            }
        }
        const std::size_t most = room + 1 - buffer.size();
        if (!buffer.reserveMore(std::min(readStep, most))) {
            return std::nullopt;
        }
        // Read what is there; wait only when nothing is.
        ssize_t got = ::read(fd, buffer.end(), std::min(buffer.room(), most));
        if (got > 0) {
            buffer.grew(static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            reading.held += buffer.size();
            return buffer.take(); // the end of the answer
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            return std::nullopt;
        }
        if (!awaitAnswer(fd, reading)) {
            reading.gaveUp = true; // the owner does not write
            return std::nullopt;
        }
    }
}

// The selection of another client. Its data is read on demand.
class OfferReader::ForeignItem final : public core::PasteboardItem {
public:
    ForeignItem(OfferReader& reader, std::shared_ptr<DataOffer> offer,
                std::shared_ptr<OfferReading> reading)
        : reader_(reader), offer_(std::move(offer)), reading_(std::move(reading)) {}

    std::vector<std::string> types() override { return offer_->types(); }

    std::optional<core::Bytes> dataForType(const std::string& type, core::Requester) override {
        if (!contains(offer_->types(), type)) {
            return std::nullopt;
        }
        return reader_.read(*offer_, type, *reading_);
    }

private:
    OfferReader& reader_;
    std::shared_ptr<DataOffer> offer_;
    std::shared_ptr<OfferReading> reading_;
};

std::shared_ptr<core::PasteboardItem> OfferReader::item(std::shared_ptr<DataOffer> offer) {
    auto reading = std::make_shared<OfferReading>(OfferReading{now() + readingLimit, false, 0});
    return std::make_shared<ForeignItem>(*this, std::move(offer), std::move(reading));
}

std::optional<core::Bytes> OfferReader::read(DataOffer& offer, const std::string& type,
                                             OfferReading& reading) {
    if (reading.gaveUp || !usable_()) {
        return std::nullopt;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::nullopt;
    }
    UniqueFd answer(fds[0]);
    UniqueFd owners(fds[1]);
    // A larger pipe: fewer wake-ups for large data (as far as the system allows).
    fcntl(answer.get(), F_SETPIPE_SZ, static_cast<int>(readStep));
    offer.receive(type, owners.get());
    wayland_.flush();
    owners.reset(); // the owner has its own copy now: the answer ends when it closes that
    return readAnswer(answer.get(), reading);
}

} // namespace pluvo::helper::wayland
