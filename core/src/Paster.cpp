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

PromisedText::PromisedText(std::string dictated)
    : text(std::move(dictated)), item(std::make_shared<PasteboardItem>()) {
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
    if (wasRead || requester != Requester::frontApp || !keystrokeSent) {
        return;
    }
    wasRead = true;
    if (onFirstRead) {
        auto firstRead = onFirstRead;
        firstRead();
    }
}

// One paste under way, from the snapshot to its outcome. Its stage moves one way:
//   sent:  the text is offered and the keystroke posted; the first read by the application in
//          front moves it on, the read limit ends it (notRead or replaced)
//   read:  the application has asked for the text; after restoreDelay the user's clipboard
//          comes back and it ends (read)
//   ended: its outcome is reported (or the helper stopped); nothing of it runs any more
struct Paster::Run {
    enum class Stage { sent, read, ended };
    Stage stage = Stage::sent;
    std::string text;
    PasteMode mode{};
    Done done;
    std::int64_t snapshotMs = 0;
    // The user's clipboard as it was, until it is given back or the paste ends.
    std::shared_ptr<const PasteboardSnapshot> snapshot;
    std::shared_ptr<PromisedText> promise;
    // The clipboard's change count once the text was offered: another count means another
    // client has taken the clipboard since.
    std::int64_t offeredAt = 0;
    double sentAt = 0;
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
    auto run = std::make_shared<Run>();
    run->text = std::move(text);
    run->mode = mode;
    run->done = std::move(done);
    std::shared_ptr<const PasteboardSnapshot> selectionSnapshot = takeSnapshot(*run);
    running_ = run;
    if (prepare) {
        prepare();
    }
    if (!offer(run, std::move(selectionSnapshot))) {
        return;
    }
    send(run);
}

PasteboardSnapshot Paster::newestContents(Pasteboard& pasteboard) {
    for (int reading = 1;; ++reading) {
        const std::int64_t before = pasteboard.changeCount();
        PasteboardSnapshot snapshot = contents(pasteboard);
        if (pasteboard.changeCount() == before || reading == snapshotReadings) {
            return snapshot;
        }
        tell("the contents changed while they were read: read again");
    }
}

std::shared_ptr<const PasteboardSnapshot> Paster::takeSnapshot(Run& run) {
    const double t0 = now_();
    run.snapshot = std::make_shared<const PasteboardSnapshot>(newestContents(pasteboard_));
    std::shared_ptr<const PasteboardSnapshot> selectionSnapshot;
    if (selection_ && readsSelection_ && readsSelection_()) {
        selectionSnapshot = std::make_shared<const PasteboardSnapshot>(newestContents(*selection_));
    }
    run.snapshotMs = milliseconds(now_() - t0);
    if (trace) {
        std::size_t types = 0, bytes = 0;
        for (const auto& item : *run.snapshot) {
            types += item.size();
            for (const auto& [type, data] : item) {
                bytes += data.size();
            }
        }
        tell("snapshot of " + std::to_string(run.snapshot->size()) + " items, " +
             std::to_string(types) + " types, " + std::to_string(bytes) + " bytes in " +
             std::to_string(run.snapshotMs) + " ms");
    }
    return selectionSnapshot;
}

bool Paster::offer(const std::shared_ptr<Run>& run,
                   std::shared_ptr<const PasteboardSnapshot> selectionSnapshot) {
    run->promise = std::make_shared<PromisedText>(run->text);
    current_ = run->promise;
    if (trace) {
        run->promise->onAnyRead = [this, promise = run->promise.get()](Requester requester) {
            if (requester != Requester::frontApp) {
                tell("read by another client: it does not count");
            } else if (!promise->keystrokeSent) {
                tell("read before the keystroke: it does not count");
            } else if (promise->wasRead) {
                tell("read again by the application in front");
            }
        };
    }
    run->offeredAt = pasteboard_.prepareForNewContents(PasteboardContentsOptions::currentHostOnly);
    if (!pasteboard_.writeObjects({run->promise->item})) {
        tell("the clipboard did not take the text");
        run->snapshot.reset();
        leavePlainText(run->text);
        report(run, PasteResult::failed, std::nullopt);
        return false;
    }
    if (selectionSnapshot) {
        run->giveSelectionBack = offerTextOnSelection(run->promise, std::move(selectionSnapshot));
    }
    return true;
}

void Paster::send(const std::shared_ptr<Run>& run) {
    run->sentAt = now_();
    // The promise belongs to the run: its callback holds the run weakly.
    run->promise->onFirstRead = [this, weak = std::weak_ptr<Run>(run)] {
        if (std::shared_ptr<Run> held = weak.lock()) {
            firstRead(held);
        }
    };
    run->promise->keystrokeSent = true;
    if (sendPaste_()) {
        after_(readLimit, [this, run] { readLimitPassed(run); });
        return;
    }
    run->promise->onFirstRead = nullptr;
    leavePlainText(run->text);
    report(run, PasteResult::failed, std::nullopt);
}

void Paster::firstRead(const std::shared_ptr<Run>& run) {
    if (run->stage != Run::Stage::sent) {
        return;
    }
    run->stage = Run::Stage::read;
    const std::int64_t readMs = milliseconds(now_() - run->sentAt);
    tell("read by the application in front after " + std::to_string(readMs) + " ms");
    after_(restoreDelay, [this, run, readMs] {
        if (run->stage != Run::Stage::read) {
            return;
        }
        putBack(*run);
        report(run, PasteResult::read, readMs);
    });
}

void Paster::readLimitPassed(const std::shared_ptr<Run>& run) {
    if (run->stage != Run::Stage::sent) {
        return;
    }
    if (pasteboard_.changeCount() == run->offeredAt) {
        leavePlainText(run->text);
        report(run, PasteResult::notRead, std::nullopt);
    } else {
        report(run, PasteResult::replaced, std::nullopt);
    }
}

void Paster::putBack(Run& run) {
    if (pasteboard_.changeCount() != run.offeredAt) {
        tell("the clipboard changed meanwhile: nothing given back");
    } else if (run.mode == PasteMode::keep) {
        leavePlainText(run.text);
        tell("text left on the clipboard");
    } else {
        restore(*run.snapshot, pasteboard_);
        tell("the user's clipboard given back");
    }
}

void Paster::report(const std::shared_ptr<Run>& run, PasteResult result,
                    std::optional<std::int64_t> readMs) {
    if (run->stage == Run::Stage::ended) {
        return;
    }
    run->stage = Run::Stage::ended;
    run->endSelection();
    // What pastes elsewhere may still hold of the promise answers nothing from now on.
    run->snapshot.reset();
    run->promise.reset();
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
    if (!run || run->stage == Run::Stage::ended) {
        return;
    }
    run->stage = Run::Stage::ended;
    tell("the helper stops: the paste ends without an outcome");
    run->endSelection();
    if (run->snapshot) {
        putBack(*run);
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
