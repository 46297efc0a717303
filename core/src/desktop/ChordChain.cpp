#include "pluvo/core/desktop/PasteChord.hpp"

#include <chrono>

namespace pluvo::core {

const ChordChain::Link* ChordChain::serving() {
    for (const Link& link : links_) {
        if (link.chord->offered()) {
            return &link;
        }
    }
    return nullptr;
}

bool ChordChain::canPost() {
    const Link* link = serving();
    return link && link->chord->canPost();
}

bool ChordChain::reachesEveryWindow() {
    const Link* link = serving();
    return link && link->everyWindow && link->chord->reachesEveryWindow();
}

void ChordChain::prepare() {
    if (const Link* link = serving()) {
        link->chord->prepare();
    }
}

bool ChordChain::post(ChordKeys keys) {
    const Link* link = serving();
    return link && link->chord->post(keys);
}

void ChordChain::prompt() {
    for (const Link& link : links_) {
        link.chord->prompt();
        if (link.chord->offered()) {
            return;
        }
    }
}

void ChordChain::settle(double limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(limit));
    for (const Link& link : links_) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) {
            return;
        }
        link.chord->settle(left);
        if (link.chord->offered()) {
            return; // the links after it do not serve
        }
    }
}

std::string ChordChain::servingName() {
    const Link* link = serving();
    return link ? link->name : std::string();
}

} // namespace pluvo::core
