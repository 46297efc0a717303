#include "pluvo/core/Paster.hpp"

#include "pluvo/core/ShortcutTracker.hpp"

#include <cmath>

namespace pluvo::core {

namespace {

// Milliseconds between two clock readings, to the nearest whole number, halves away from zero.
std::int64_t milliseconds(double seconds) {
    return static_cast<std::int64_t>(std::llround(seconds * 1000.0));
}

} // namespace

PromisedText::PromisedText(std::string text)
    : text(std::move(text)), item(std::make_shared<PasteboardItem>()) {
    for (const std::string& mark : skipMarks) {
        item->setData(Bytes(), mark);
    }
    item->setDataProvider(this, {pasteboardTypeString});
}

PromisedText::~PromisedText() {
    // The item may outlive the promise on a pasteboard; it must not call back into it.
    item->removeDataProvider(this);
}

void PromisedText::provideDataForType(PasteboardItem& target, const std::string& type,
                                      Requester requester) {
    target.setString(text, type);
    if (onAnyRead) {
        onAnyRead(requester);
    }
    if (wasRead || requester != Requester::frontApp) {
        return;
    }
    wasRead = true;
    if (onFirstRead) {
        auto firstRead = onFirstRead;
        firstRead();
    }
}

// What the callbacks of one paste share.
struct Paster::Run {
    bool reported = false;
    std::int64_t snapshotMs = 0;
    Done done;
    // Puts the clipboard as the paste would leave it, when the paste is cut short.
    std::function<void()> putBack{};
    // Gives the selection back, once, when the paste ends however it ends.
    std::function<void()> giveSelectionBack{};

    void endSelection() {
        if (auto give = std::move(giveSelectionBack)) {
            giveSelectionBack = nullptr;
            give();
        }
    }
};

Paster::Paster(Pasteboard& pasteboard, SendPaste sendPaste, After after, Now now)
    : pasteboard_(pasteboard), sendPaste_(std::move(sendPaste)), after_(std::move(after)),
      now_(std::move(now)) {}

void Paster::paste(std::string text, PasteMode mode, Done done) {
    if (busy_) {
        waiting_.push_back({std::move(text), mode, std::move(done)});
        return;
    }
    busy_ = true;
    start(std::move(text), mode, std::move(done));
}

void Paster::offerOnSelection(Pasteboard& selection, std::function<bool()> readsSelection) {
    selection_ = &selection;
    readsSelection_ = std::move(readsSelection);
}

std::function<void()>
Paster::offerTextOnSelection(const std::shared_ptr<PromisedText>& promise,
                             std::shared_ptr<const PasteboardSnapshot> snapshot) {
    Pasteboard& selection = *selection_;
    std::int64_t changeCount =
        selection.prepareForNewContents(PasteboardContentsOptions::currentHostOnly);
    if (!selection.writeObjects({promise->item})) {
        tell("the selection did not take the text");
        restore(*snapshot, selection);
        return nullptr;
    }
    tell("text offered on the selection too");
    return [this, &selection, changeCount, snapshot] {
        if (selection.changeCount() == changeCount) {
            restore(*snapshot, selection);
            tell("the user's selection given back");
        } else {
            tell("the selection changed meanwhile: nothing given back");
        }
    };
}

void Paster::tell(const std::string& step) const {
    if (trace) {
        trace(step);
    }
}

void Paster::leavePlainText(const std::string& text) {
    pasteboard_.clearContents();
    pasteboard_.setString(text, pasteboardTypeString);
}

void Paster::start(std::string text, PasteMode mode, Done done) {
    if (mode == PasteMode::copy) {
        pasteboard_.clearContents();
        bool written = pasteboard_.setString(text, pasteboardTypeString);
        finish({written ? PasteResult::copied : PasteResult::failed}, done);
        return;
    }

    double t0 = now_();
    auto snapshot = std::make_shared<const PasteboardSnapshot>(contents(pasteboard_));
    std::shared_ptr<const PasteboardSnapshot> selectionSnapshot;
    if (selection_ && readsSelection_ && readsSelection_()) {
        selectionSnapshot = std::make_shared<const PasteboardSnapshot>(contents(*selection_));
    }
    std::int64_t snapshotMs = milliseconds(now_() - t0);
    if (trace) {
        std::size_t types = 0, bytes = 0;
        for (const auto& item : *snapshot) {
            types += item.size();
            for (const auto& [type, data] : item) {
                bytes += data.size();
            }
        }
        tell("snapshot of " + std::to_string(snapshot->size()) + " items, " +
             std::to_string(types) + " types, " + std::to_string(bytes) + " bytes in " +
             std::to_string(snapshotMs) + " ms");
    }

    auto promise = std::make_shared<PromisedText>(text);
    current_ = promise;
    auto run = std::make_shared<Run>(Run{.snapshotMs = snapshotMs, .done = std::move(done)});
    running_ = run;

    std::int64_t promiseChangeCount =
        pasteboard_.prepareForNewContents(PasteboardContentsOptions::currentHostOnly);
    if (!pasteboard_.writeObjects({promise->item})) {
        tell("the clipboard did not take the text");
        snapshot.reset();
        leavePlainText(text);
        report(run, PasteResult::failed, std::nullopt);
        return;
    }
    if (selectionSnapshot) {
        run->giveSelectionBack = offerTextOnSelection(promise, std::move(selectionSnapshot));
    }

    run->putBack = [this, promiseChangeCount, mode, text, snapshot] {
        if (pasteboard_.changeCount() == promiseChangeCount) {
            if (mode == PasteMode::keep) {
                leavePlainText(text);
                tell("text left on the clipboard");
            } else {
                restore(*snapshot, pasteboard_);
                tell("the user's clipboard given back");
            }
        } else {
            tell("the clipboard changed meanwhile: nothing given back");
        }
    };
    double sentAt = now_();
    promise->onFirstRead = [this, sentAt, run] {
        std::int64_t readMs = milliseconds(now_() - sentAt);
        tell("read by the application in front after " + std::to_string(readMs) + " ms");
        after_(restoreDelay, [this, run, readMs] {
            if (run->reported) {
                return;
            }
            run->putBack();
            report(run, PasteResult::read, readMs);
        });
    };

    if (trace) {
        promise->onAnyRead = [this, promise = promise.get()](Requester requester) {
            if (requester != Requester::frontApp) {
                tell("read by another client: it does not count");
            } else if (promise->wasRead) {
                tell("read again by the application in front");
            }
        };
    }
    if (sendPaste_()) {
        after_(readLimit, [this, promise, promiseChangeCount, text, run] {
            if (promise->wasRead || run->reported) {
                return;
            }
            if (pasteboard_.changeCount() == promiseChangeCount) {
                leavePlainText(text);
                report(run, PasteResult::notRead, std::nullopt);
            } else {
                report(run, PasteResult::replaced, std::nullopt);
            }
        });
        return;
    }
    promise->onFirstRead = nullptr;
    leavePlainText(text);
    report(run, PasteResult::failed, std::nullopt);
}

void Paster::report(const std::shared_ptr<Run>& run, PasteResult result,
                    std::optional<std::int64_t> readMs) {
    if (run->reported) {
        return;
    }
    run->reported = true;
    run->endSelection();
    run->putBack = nullptr; // lets go of the snapshot
    current_.reset();
    running_.reset();
    auto keep = run;
    finish({result, readMs, keep->snapshotMs}, keep->done);
}

void Paster::stop() {
    waiting_.clear();
    busy_ = false;
    std::shared_ptr<Run> run = std::move(running_);
    if (current_) {
        current_->onFirstRead = nullptr;
    }
    current_.reset();
    if (!run || run->reported) {
        return;
    }
    run->reported = true;
    tell("the helper stops: the paste ends without an outcome");
    run->endSelection();
    if (auto putBack = std::move(run->putBack)) {
        putBack();
    }
}

void Paster::finish(const PasteOutcome& outcome, const Done& done) {
    busy_ = false;
    done(outcome);
    // The next waiting paste starts here; a loop rather than nested calls keeps a long queue of
    // pastes that finish at once from growing the stack.
    if (draining_) {
        return;
    }
    draining_ = true;
    while (!busy_ && !waiting_.empty()) {
        Pending next = std::move(waiting_.front());
        waiting_.pop_front();
        busy_ = true;
        start(std::move(next.text), next.mode, std::move(next.done));
    }
    draining_ = false;
}

std::uint16_t pasteKeyCode(const LayoutLookup& inLayouts) {
    if (inLayouts) {
        if (std::optional<std::uint16_t> code = inLayouts("v")) {
            return *code;
        }
    }
    return KeyCode::ansiV;
}

} // namespace pluvo::core
