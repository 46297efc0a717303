#include "Switches.hpp"

namespace pluvo::helper::app {

// -- the clipboard --------------------------------------------------------------------------

void SwitchedClipboard::switchTo(core::Pasteboard* pasteboard, core::Clipboard* clipboard) {
    target_ = pasteboard;
    clipboard_ = clipboard;
    // The new backend's count continues past the last one given out, from its first answer
    // on: asking it here would make a backend that is made at its first use (and then hears
    // every change of the seat's selections) at once.
    joined_ = false;
}

std::int64_t SwitchedClipboard::counted(std::int64_t count) {
    if (!joined_) {
        offset_ = last_ + 1 - count;
        joined_ = true;
    }
    last_ = count + offset_;
    return last_;
}

std::int64_t SwitchedClipboard::clearContents() {
    if (!target_) {
        return ++last_; // the count still grows with every clear, as the paster expects
    }
    return counted(target_->clearContents());
}

bool SwitchedClipboard::setString(const std::string& string, const std::string& type) {
    return target_ && target_->setString(string, type);
}

std::int64_t SwitchedClipboard::prepareForNewContents(core::PasteboardContentsOptions options) {
    return target_ ? counted(target_->prepareForNewContents(options)) : clearContents();
}

bool SwitchedClipboard::writeObjects(const core::PasteboardItems& items) {
    return target_ && target_->writeObjects(items);
}

std::int64_t SwitchedClipboard::changeCount() {
    return target_ ? counted(target_->changeCount()) : last_;
}

std::optional<core::PasteboardItems> SwitchedClipboard::pasteboardItems() {
    return target_ ? target_->pasteboardItems() : core::PasteboardItems{};
}

bool SwitchedClipboard::canTellReader() {
    return clipboard_ && clipboard_->canTellReader();
}

bool SwitchedClipboard::handOver(double limit) {
    return clipboard_ && clipboard_->handOver(limit);
}

// -- keys -------------------------------------------------------------------------------------

void SwitchedKeySource::switchTo(core::KeySource* target) {
    if (started_ && target_) {
        target_->stop();
    }
    letGo();
    target_ = target;
    if (started_ && target_) {
        target_->want(shortcut_, escape_);
        target_->start([this](const core::RawKey& key) { deliver(key); });
    }
}

void SwitchedKeySource::letGo() {
    std::set<std::uint32_t> held;
    held.swap(held_);
    for (std::uint32_t keycode : held) {
        if (sink_) {
            sink_({keycode, core::RawKey::Action::release});
        }
    }
}

void SwitchedKeySource::deliver(const core::RawKey& key) {
    if (key.action == core::RawKey::Action::release) {
        held_.erase(key.keycode);
    } else {
        held_.insert(key.keycode);
    }
    if (sink_) {
        sink_(key);
    }
}

bool SwitchedKeySource::available() {
    return target_ && target_->available();
}

bool SwitchedKeySource::offered() {
    return target_ && target_->offered();
}

bool SwitchedKeySource::start(Sink sink) {
    sink_ = std::move(sink);
    started_ = true;
    return target_ && target_->start([this](const core::RawKey& key) { deliver(key); });
}

void SwitchedKeySource::stop() {
    started_ = false;
    if (target_) {
        target_->stop();
    }
    held_.clear();
    sink_ = nullptr;
}

std::vector<std::uint32_t> SwitchedKeySource::keysHeld() {
    return target_ ? target_->keysHeld() : std::vector<std::uint32_t>{};
}

std::optional<core::KeyDescription> SwitchedKeySource::describe(std::uint32_t keycode) {
    return target_ ? target_->describe(keycode) : std::nullopt;
}

void SwitchedKeySource::want(std::optional<core::Shortcut> shortcut, bool escape) {
    shortcut_ = shortcut;
    escape_ = escape;
    if (target_) {
        target_->want(shortcut, escape);
    }
}

void SwitchedKeySource::askToServe() {
    if (target_) {
        target_->askToServe();
    }
}

} // namespace pluvo::helper::app
