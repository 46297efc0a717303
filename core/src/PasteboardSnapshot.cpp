#include "pluvo/core/PasteboardSnapshot.hpp"

namespace pluvo::core {

PasteboardSnapshot contents(Pasteboard& pasteboard) {
    PasteboardSnapshot snapshot;
    std::optional<PasteboardItems> items = pasteboard.pasteboardItems();
    if (!items) {
        return snapshot;
    }
    for (const auto& item : *items) {
        std::map<std::string, Bytes> entry;
        if (item) {
            for (const std::string& type : item->types()) {
                if (std::optional<Bytes> data = item->dataForType(type)) {
                    entry.insert_or_assign(type, std::move(*data));
                }
            }
        }
        snapshot.push_back(std::move(entry));
    }
    return snapshot;
}

void restore(const PasteboardSnapshot& snapshot, Pasteboard& pasteboard) {
    pasteboard.clearContents();
    PasteboardItems items;
    for (const auto& entry : snapshot) {
        if (entry.empty()) {
            continue;
        }
        auto item = std::make_shared<PasteboardItem>();
        for (const auto& [type, data] : entry) {
            item->setData(data, type);
        }
        items.push_back(std::move(item));
    }
    if (!items.empty()) {
        pasteboard.writeObjects(items);
    }
}

} // namespace pluvo::core
