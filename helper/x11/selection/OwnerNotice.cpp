#include "OwnerNotice.hpp"

#include <algorithm>

namespace pluvo::helper::x11 {

std::optional<bool> OwnerNotices::asks(const XClient& client) const {
    auto it = std::find_if(known_.begin(), known_.end(),
                           [&](const auto& entry) { return entry.first == client; });
    if (it == known_.end()) {
        return std::nullopt;
    }
    return it->second;
}

double OwnerNotices::waitFor(const XClient& client, std::optional<bool> watches) const {
    if (!client.base && !client.pid) {
        return 0; // nobody to wait for
    }
    if (watches == false) {
        return 0;
    }
    std::optional<bool> known = asks(client);
    if (!known) {
        return ownerNoticeProbe;
    }
    return *known ? ownerNoticeLimit : 0;
}

void OwnerNotices::learn(const XClient& client, bool asked) {
    std::erase_if(known_, [&](const auto& entry) { return entry.first == client; });
    if (known_.size() >= capacity) {
        known_.erase(known_.begin());
    }
    known_.emplace_back(client, asked);
}

} // namespace pluvo::helper::x11
