#include "pluvo/core/Pasteboard.hpp"

namespace pluvo::core {

PasteboardItem::Entry* PasteboardItem::find(const std::string& type) {
    for (Entry& entry : entries_) {
        if (entry.type == type) {
            return &entry;
        }
    }
    return nullptr;
}

const PasteboardItem::Entry* PasteboardItem::find(const std::string& type) const {
    return const_cast<PasteboardItem*>(this)->find(type);
}

std::vector<std::string> PasteboardItem::types() {
    std::vector<std::string> result;
    result.reserve(entries_.size());
    for (const Entry& entry : entries_) {
        result.push_back(entry.type);
    }
    return result;
}

std::optional<Bytes> PasteboardItem::dataForType(const std::string& type, Requester requester) {
    Entry* entry = find(type);
    if (!entry) {
        return std::nullopt;
    }
    if (PasteboardItemDataProvider* provider = entry->provider) {
        provider->provideDataForType(*this, type, requester);
        // The provider may have added entries; look again.
        entry = find(type);
        if (!entry) {
            return std::nullopt;
        }
    }
    return entry->data;
}

bool PasteboardItem::setData(Bytes data, const std::string& type) {
    if (Entry* entry = find(type)) {
        entry->data = std::move(data);
    } else {
        entries_.push_back({type, std::move(data), nullptr});
    }
    return true;
}

bool PasteboardItem::setString(const std::string& string, const std::string& type) {
    return setData(Bytes(string), type);
}

bool PasteboardItem::setDataProvider(PasteboardItemDataProvider* provider,
                                     const std::vector<std::string>& types) {
    if (!provider) {
        return false;
    }
    for (const std::string& type : types) {
        if (Entry* entry = find(type)) {
            entry->provider = provider;
        } else {
            entries_.push_back({type, std::nullopt, provider});
        }
    }
    return true;
}

void PasteboardItem::removeDataProvider(const PasteboardItemDataProvider* provider) {
    for (Entry& entry : entries_) {
        if (entry.provider == provider) {
            entry.provider = nullptr;
        }
    }
}

bool PasteboardItem::isPromised(const std::string& type) const {
    const Entry* entry = find(type);
    return entry && entry->provider;
}

} // namespace pluvo::core
