#include "pluvo/core/Paster.hpp"

#include "MemoryPasteboard.hpp"
#include "pluvo/core/ShortcutTracker.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace pluvo::core;
using pluvo::testing::dataItem;
using pluvo::testing::LazyData;
using pluvo::testing::MemoryPasteboard;

namespace pluvo::core {

void PrintTo(const PasteOutcome& outcome, std::ostream* out) {
    *out << wireName(outcome.result);
    if (outcome.readMs) {
        *out << " readMs=" << *outcome.readMs;
    }
    if (outcome.snapshotMs) {
        *out << " snapshotMs=" << *outcome.snapshotMs;
    }
}

} // namespace pluvo::core

namespace {

// A clock that moves only when told, with the delayed runs it owes.
class FakeClock {
public:
    double time = 100.0;

    void after(double delay, std::function<void()> work) {
        timers_.push_back({time + delay, sequence_++, std::move(work)});
    }

    // Moves the clock forward, running each delayed run at its moment, in order.
    void advance(double seconds) {
        const double end = time + seconds;
        for (;;) {
            auto next = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) {
                return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
            });
            if (next == timers_.end() || next->due > end) {
                break;
            }
            auto work = std::move(next->work);
            time = next->due;
            timers_.erase(next);
            work();
        }
        time = end;
    }

    std::size_t pending() const { return timers_.size(); }

private:
    struct Timer {
        double due;
        int sequence;
        std::function<void()> work;
    };
    std::vector<Timer> timers_;
    int sequence_ = 0;
};

using Entry = std::map<std::string, Bytes>;

struct Rig {
    MemoryPasteboard board;
    FakeClock clock;
    bool keystrokeWorks = true;
    std::vector<double> keystrokes; // clock times of the keystrokes
    std::function<void()> duringKeystroke;
    Paster paster{
        board,
        [this] {
            keystrokes.push_back(clock.time);
            if (duringKeystroke) {
                duringKeystroke();
            }
            return keystrokeWorks;
        },
        [this](double delay, std::function<void()> work) { clock.after(delay, std::move(work)); },
        [this] { return clock.time; }};

    struct Done {
        std::string id;
        PasteOutcome outcome;
        double at;
    };
    std::vector<Done> done;

    void paste(std::string id, std::string text, PasteMode mode) {
        paster.paste(std::move(text), mode, [this, id](const PasteOutcome& outcome) {
            done.push_back({id, outcome, clock.time});
        });
    }

    // The pasteboard as plain maps, one per item.
    PasteboardSnapshot contentsNow() { return contentsOf(board); }
    static PasteboardSnapshot contentsOf(MemoryPasteboard& pasteboard) {
        PasteboardSnapshot result;
        for (const auto& item : pasteboard.items()) {
            Entry entry;
            for (const auto& type : item->types()) {
                if (!item->isPromised(type)) {
                    if (auto data = item->dataForType(type)) {
                        entry.emplace(type, *data);
                    }
                }
            }
            result.push_back(entry);
        }
        return result;
    }

    // The user's clipboard: rich text, and an image its owner only makes when asked (taking
    // 62.5 ms of the clock, so that `snapshotMs` has a half to round).
    LazyData image{[this](const std::string&) -> std::optional<std::string> {
        clock.time += 0.0625;
        return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1000, 'p');
    }};
    PasteboardSnapshot userClipboard() {
        return {
            {{"text/plain;charset=utf-8", Bytes("mine")}, {"text/html", Bytes("<b>mine</b>")}},
            {{"image/png", Bytes(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1000, 'p'))}}};
    }
    void putUserClipboard() {
        auto lazy = std::make_shared<PasteboardItem>();
        lazy->setDataProvider(&image, {"image/png"});
        board.writeByOther(
            {dataItem({{"text/plain;charset=utf-8", "mine"}, {"text/html", "<b>mine</b>"}}), lazy});
    }
};

const PasteboardSnapshot plainText(const std::string& text) {
    return {{{pasteboardTypeString, Bytes(text)}}};
}

} // namespace

TEST(Paster, CopyWritesPlainTextAtOnceWithoutKeystroke) {
    Rig rig;
    rig.putUserClipboard();
    rig.paste("c1", "copied text", PasteMode::copy);
    ASSERT_EQ(rig.done.size(), 1u) << "done comes before paste returns";
    EXPECT_EQ(rig.done[0].outcome, (PasteOutcome{PasteResult::copied}));
    EXPECT_TRUE(rig.keystrokes.empty());
    EXPECT_EQ(rig.contentsNow(), plainText("copied text"));
    EXPECT_EQ(rig.clock.pending(), 0u);
    EXPECT_FALSE(rig.paster.busy());
    EXPECT_EQ(rig.paster.current(), nullptr);

    rig.board.refuseStrings = true;
    rig.paste("c2", "lost", PasteMode::copy);
    EXPECT_EQ(rig.done[1].outcome, (PasteOutcome{PasteResult::failed}));
    EXPECT_TRUE(rig.board.items().empty()) << "the pasteboard has been cleared";
}

TEST(Paster, OffersAPromiseWithTheMarkersThenRestoresTheUserClipboard) {
    Rig rig;
    rig.putUserClipboard();
    std::vector<std::string> typesAtKeystroke;
    rig.duringKeystroke = [&] {
        ASSERT_EQ(rig.board.items().size(), 1u);
        typesAtKeystroke = rig.board.items()[0]->types();
        for (const auto& mark : skipMarks) {
            EXPECT_EQ(rig.board.items()[0]->dataForType(mark), Bytes(""));
        }
        EXPECT_TRUE(rig.board.items()[0]->isPromised(pasteboardTypeString));
    };
    rig.paste("p1", "Hello", PasteMode::paste);
    EXPECT_EQ(typesAtKeystroke, (std::vector<std::string>{skipMarks[0], skipMarks[1], skipMarks[2],
                                                          pasteboardTypeString}));
    EXPECT_EQ(rig.board.lastOptions, PasteboardContentsOptions::currentHostOnly);
    EXPECT_EQ(rig.image.requests, 1) << "the snapshot read the lazily provided image";
    ASSERT_NE(rig.paster.current(), nullptr);
    EXPECT_TRUE(rig.done.empty());

    rig.clock.advance(0.04);
    EXPECT_EQ(rig.board.read(pasteboardTypeString), Bytes("Hello"));
    rig.clock.advance(0.199);
    EXPECT_TRUE(rig.done.empty()) << "the restore waits restoreDelay after the first read";
    rig.clock.advance(0.002);
    ASSERT_EQ(rig.done.size(), 1u);
    // The snapshot took 62.5 ms: halves round away from zero.
    EXPECT_EQ(rig.done[0].outcome, (PasteOutcome{PasteResult::read, 40, 63}));
    EXPECT_EQ(rig.contentsNow(), rig.userClipboard());
    EXPECT_EQ(rig.paster.current(), nullptr);
    EXPECT_FALSE(rig.paster.busy());

    // The read-limit check still runs, and does nothing.
    auto after = rig.board.changeCount();
    rig.clock.advance(2.0);
    EXPECT_EQ(rig.done.size(), 1u);
    EXPECT_EQ(rig.board.changeCount(), after);
}

// The owner replaces the clipboard while the snapshot reads it (here: as its image is asked
// for): the snapshot is taken again, a bounded number of times, and what comes back is what the
// last reading found.
// The keystroke's slow work is done before the text is offered (the helper must keep up with
// the clipboard's readers from then on), after the snapshot; a copy posts no keystroke.
TEST(Paster, TheKeystrokeIsPreparedAfterTheSnapshotAndBeforeTheTextIsOffered) {
    for (PasteMode mode : {PasteMode::paste, PasteMode::keep, PasteMode::copy}) {
        Rig rig;
        rig.putUserClipboard();
        const double start = rig.clock.time;
        std::vector<std::pair<double, PasteboardSnapshot>> prepared;
        rig.paster.prepare = [&] { prepared.emplace_back(rig.clock.time, rig.contentsNow()); };
        rig.paste("p", "dictated", mode);
        if (mode == PasteMode::copy) {
            EXPECT_TRUE(prepared.empty());
            continue;
        }
        ASSERT_EQ(prepared.size(), 1u) << wireName(mode);
        EXPECT_GE(prepared[0].first, start + 0.0625) << wireName(mode) << ": after the snapshot";
        // Still the user's clipboard (its image is made only when asked for).
        ASSERT_EQ(prepared[0].second.size(), 2u) << wireName(mode);
        EXPECT_EQ(prepared[0].second[0], rig.userClipboard()[0]) << wireName(mode);
        EXPECT_EQ(rig.keystrokes.size(), 1u) << wireName(mode);
    }
}

TEST(Paster, ContentsReplacedWhileTheSnapshotReadsThemAreReadAgain) {
    struct Case {
        const char* name;
        int replacements;
        int readings;
        const char* comesBack;
    };
    const Case cases[] = {
        {"not replaced", 0, 1, "mine"},
        {"replaced once", 1, 2, "newer 1"},
        {"replaced at every reading", 1000, Paster::snapshotReadings, "newer 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        int readings = 0;
        int left = c.replacements;
        std::function<void(const std::string&)> replace;
        LazyData image{[&](const std::string&) -> std::optional<std::string> {
            ++readings;
            if (left > 0) {
                --left;
                replace("newer " + std::to_string(readings));
            }
            return "png";
        }};
        replace = [&](const std::string& text) {
            auto lazy = std::make_shared<PasteboardItem>();
            lazy->setDataProvider(&image, {"image/png"});
            rig.board.writeByOther({dataItem({{pasteboardTypeString, text}}), lazy});
        };
        replace("mine");
        rig.paste("p", "dictated", PasteMode::paste);
        EXPECT_EQ(readings, c.readings);
        rig.clock.advance(0.04);
        EXPECT_EQ(rig.board.read(pasteboardTypeString), Bytes("dictated"));
        rig.clock.advance(0.25);
        ASSERT_EQ(rig.done.size(), 1u);
        EXPECT_EQ(rig.done[0].outcome.result, PasteResult::read);
        EXPECT_EQ(rig.contentsNow(),
                  (PasteboardSnapshot{{{pasteboardTypeString, Bytes(c.comesBack)}},
                                      {{"image/png", Bytes("png")}}}));
    }
}

// Each row: what happens after the keystroke, and how the paste ends.
TEST(Paster, TimingOfReadsAndChanges) {
    struct Case {
        const char* name;
        PasteMode mode;
        std::optional<double> readAt;  // seconds after the keystroke
        std::optional<double> otherAt; // another application writes then
        PasteResult result;
        double endsAt;
        std::optional<std::int64_t> readMs;
        enum { user, text, other } left;
    } cases[] = {
        {"paste read", PasteMode::paste, 0.01, {}, PasteResult::read, 0.21, 10, Case::user},
        {"keep read", PasteMode::keep, 0.01, {}, PasteResult::read, 0.21, 10, Case::text},
        {"read just before the limit",
         PasteMode::paste,
         1.4,
         {},
         PasteResult::read,
         1.6,
         1400,
         Case::user},
        {"no read", PasteMode::paste, {}, {}, PasteResult::notRead, 1.5, {}, Case::text},
        {"keep, no read", PasteMode::keep, {}, {}, PasteResult::notRead, 1.5, {}, Case::text},
        {"replaced", PasteMode::paste, {}, 0.5, PasteResult::replaced, 1.5, {}, Case::other},
        {"changed after the read", PasteMode::paste, 0.1, 0.2, PasteResult::read, 0.3, 100,
         Case::other},
        {"keep, changed after the read", PasteMode::keep, 0.1, 0.2, PasteResult::read, 0.3, 100,
         Case::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.putUserClipboard();
        rig.paste("p", "dictated", c.mode);
        ASSERT_EQ(rig.keystrokes.size(), 1u);
        const double sent = rig.keystrokes[0];
        std::vector<std::pair<double, std::function<void()>>> steps;
        if (c.readAt) {
            steps.emplace_back(*c.readAt, [&] {
                EXPECT_EQ(rig.board.read(pasteboardTypeString), Bytes("dictated"));
            });
        }
        if (c.otherAt) {
            steps.emplace_back(*c.otherAt, [&] {
                rig.board.writeByOther({dataItem({{"other", "theirs"}})});
            });
        }
        std::sort(steps.begin(), steps.end(), [](auto& a, auto& b) { return a.first < b.first; });
        for (auto& [at, step] : steps) {
            rig.clock.advance(sent + at - rig.clock.time);
            step();
        }
        rig.clock.advance(sent + 3.0 - rig.clock.time);
        ASSERT_EQ(rig.done.size(), 1u);
        EXPECT_EQ(rig.done[0].outcome, (PasteOutcome{c.result, c.readMs, 63}));
        EXPECT_NEAR(rig.done[0].at - sent, c.endsAt, 1e-9);
        switch (c.left) {
        case Case::user:
            EXPECT_EQ(rig.contentsNow(), rig.userClipboard());
            break;
        case Case::text:
            EXPECT_EQ(rig.contentsNow(), plainText("dictated")) << "plain, without the markers";
            break;
        case Case::other:
            EXPECT_EQ(rig.contentsNow(), (PasteboardSnapshot{{{"other", Bytes("theirs")}}}));
            break;
        }
    }
}

TEST(Paster, OnlyTheFirstReadOfTheFrontApplicationCounts) {
    Rig rig;
    rig.paste("p", "text", PasteMode::paste);
    const double sent = rig.keystrokes.at(0);

    // A clipboard manager reads at once: it gets the text, and nothing starts.
    rig.clock.advance(0.01);
    EXPECT_EQ(rig.board.read(pasteboardTypeString, Requester::other), Bytes("text"));
    rig.clock.advance(0.5);
    EXPECT_TRUE(rig.done.empty());
    EXPECT_FALSE(rig.paster.current()->wasRead);

    // The target asks three times; each request gets the text, the first one counts.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.board.read(pasteboardTypeString), Bytes("text"));
        rig.clock.advance(0.05);
    }
    rig.clock.advance(1.0);
    ASSERT_EQ(rig.done.size(), 1u);
    EXPECT_EQ(rig.done[0].outcome.result, PasteResult::read);
    EXPECT_EQ(rig.done[0].outcome.readMs, 510);
    EXPECT_NEAR(rig.done[0].at - sent, 0.71, 1e-9);

    // Only bystanders read: the text was not pasted.
    Rig quiet;
    quiet.paste("p", "text", PasteMode::paste);
    quiet.clock.advance(0.1);
    EXPECT_EQ(quiet.board.read(pasteboardTypeString, Requester::other), Bytes("text"));
    quiet.clock.advance(2.0);
    ASSERT_EQ(quiet.done.size(), 1u);
    EXPECT_EQ(quiet.done[0].outcome, (PasteOutcome{PasteResult::notRead, {}, 0}));
}

TEST(Paster, AReadBeforeTheKeystrokeNeverCounts) {
    // A reader that takes new contents at once (a compositor's bridge, a clipboard manager)
    // and is taken for the application in front reads before the keystroke goes out.
    for (bool pasted : {true, false}) {
        SCOPED_TRACE(pasted ? "then the application reads" : "nobody else reads");
        Rig rig;
        std::vector<std::string> steps;
        rig.paster.trace = [&](const std::string& step) { steps.push_back(step); };
        rig.putUserClipboard();
        rig.board.afterNextWrite = [&] {
            EXPECT_TRUE(rig.keystrokes.empty());
            EXPECT_EQ(rig.board.read(pasteboardTypeString), Bytes("text"));
        };
        rig.paste("p", "text", PasteMode::paste);
        ASSERT_EQ(rig.keystrokes.size(), 1u);
        EXPECT_FALSE(rig.paster.current()->wasRead);
        EXPECT_NE(
            std::find(steps.begin(), steps.end(), "read before the keystroke: it does not count"),
            steps.end());
        rig.clock.advance(0.1);
        if (pasted) {
            EXPECT_EQ(rig.board.read(pasteboardTypeString), Bytes("text"));
        }
        rig.clock.advance(2.0);
        ASSERT_EQ(rig.done.size(), 1u);
        if (pasted) {
            EXPECT_EQ(rig.done[0].outcome, (PasteOutcome{PasteResult::read, 100, 63}));
            EXPECT_EQ(rig.contentsNow(), rig.userClipboard());
        } else {
            EXPECT_EQ(rig.done[0].outcome, (PasteOutcome{PasteResult::notRead, {}, 63}));
            EXPECT_EQ(rig.contentsNow(), plainText("text"));
        }
    }
}

TEST(Paster, FailuresLeaveTheTextAndStartTheNextPaste) {
    {
        SCOPED_TRACE("keystroke cannot be made");
        Rig rig;
        rig.putUserClipboard();
        rig.keystrokeWorks = false;
        rig.paste("p1", "first", PasteMode::paste);
        rig.keystrokeWorks = true;
        ASSERT_EQ(rig.done.size(), 1u);
        EXPECT_EQ(rig.done[0].outcome, (PasteOutcome{PasteResult::failed, {}, 63}));
        EXPECT_EQ(rig.contentsNow(), plainText("first"));
        // Nothing is left scheduled.
        EXPECT_EQ(rig.clock.pending(), 0u);
    }
    {
        SCOPED_TRACE("promise cannot be written");
        Rig rig;
        rig.putUserClipboard();
        rig.board.refuseWrites = true;
        rig.paste("p1", "first", PasteMode::keep);
        ASSERT_EQ(rig.done.size(), 1u);
        EXPECT_EQ(rig.done[0].outcome, (PasteOutcome{PasteResult::failed, {}, 63}));
        EXPECT_TRUE(rig.keystrokes.empty());
        EXPECT_EQ(rig.contentsNow(), plainText("first"));
    }
    {
        SCOPED_TRACE("the next waiting paste starts at once");
        Rig rig;
        rig.paste("p1", "first", PasteMode::paste);
        rig.keystrokeWorks = false;
        rig.paste("p2", "second", PasteMode::paste);
        rig.paste("p3", "third", PasteMode::copy);
        rig.clock.advance(1.5);
        ASSERT_EQ(rig.done.size(), 3u);
        EXPECT_EQ(rig.done[1].outcome.result, PasteResult::failed);
        EXPECT_EQ(rig.done[2].outcome.result, PasteResult::copied);
        EXPECT_EQ(rig.done[1].at, rig.done[0].at);
        EXPECT_EQ(rig.done[2].at, rig.done[0].at);
        EXPECT_FALSE(rig.paster.busy());
    }
}

TEST(Paster, PastesRunOneAtATimeInCommandOrder) {
    Rig rig;
    rig.putUserClipboard();
    // The target reads every promise 30 ms after its keystroke.
    rig.duringKeystroke = [&] {
        rig.clock.after(0.03, [&] { rig.board.read(pasteboardTypeString); });
    };
    rig.paste("a", "same", PasteMode::paste);
    rig.paste("b", "same", PasteMode::keep);
    rig.paste("c", "copy", PasteMode::copy);
    rig.paste("d", "same", PasteMode::paste);
    EXPECT_EQ(rig.keystrokes.size(), 1u) << "later pastes wait";
    EXPECT_EQ(rig.paster.waiting(), 3u);
    EXPECT_TRUE(rig.done.empty());

    rig.clock.advance(5.0);
    ASSERT_EQ(rig.done.size(), 4u);
    std::vector<std::string> order;
    for (auto& d : rig.done) {
        order.push_back(d.id);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(rig.done[0].outcome.result, PasteResult::read);
    EXPECT_EQ(rig.done[1].outcome.result, PasteResult::read);
    EXPECT_EQ(rig.done[2].outcome, (PasteOutcome{PasteResult::copied}));
    EXPECT_EQ(rig.done[3].outcome.result, PasteResult::read);
    // Each keystroke comes after the previous paste has fully ended, restore included.
    EXPECT_EQ(rig.keystrokes.size(), 3u);
    EXPECT_GE(rig.keystrokes[1], rig.done[0].at);
    EXPECT_GE(rig.keystrokes[2], rig.done[2].at);
    // "b" took its snapshot of the restored user clipboard; "d" of the copied text, which it
    // gave back.
    EXPECT_EQ(rig.image.requests, 1);
    EXPECT_EQ(rig.contentsNow(), plainText("copy"));
}

TEST(Paster, EmptyUserClipboardIsGivenBackEmpty) {
    Rig rig;
    rig.paste("p", "x", PasteMode::paste);
    rig.clock.advance(0.01);
    rig.board.read(pasteboardTypeString);
    auto beforeRestore = rig.board.changeCount();
    rig.clock.advance(1.0);
    EXPECT_EQ(rig.done.at(0).outcome, (PasteOutcome{PasteResult::read, 10, 0}));
    EXPECT_TRUE(rig.board.items().empty());
    EXPECT_GT(rig.board.changeCount(), beforeRestore);
}

TEST(Paster, APromiseThatIsGoneAnswersNothing) {
    Rig rig;
    // Something else holds the promise's item beyond the paste (a pasteboard that lags).
    std::shared_ptr<PasteboardItem> kept;
    rig.duringKeystroke = [&] { kept = rig.board.items().at(0); };
    rig.paste("p", "x", PasteMode::paste);
    rig.clock.advance(2.0);
    ASSERT_EQ(rig.done.size(), 1u);
    ASSERT_NE(kept, nullptr);
    EXPECT_FALSE(kept->isPromised(pasteboardTypeString));
    EXPECT_EQ(kept->dataForType(pasteboardTypeString, Requester::frontApp), std::nullopt);
}

// Stopping at each moment of a paste: nothing is reported, waiting pastes are dropped, and the
// clipboard is left as the paste would have left it.
TEST(Paster, StopGivesTheClipboardBackWithoutAnOutcome) {
    struct Case {
        const char* name;
        PasteMode mode;
        bool read;              // the front application read the text before the stop
        bool otherWrote;        // another application took the clipboard before the stop
        const char* leftBehind; // "user", "text" or "other"
    };
    const Case cases[] = {
        {"unread paste", PasteMode::paste, false, false, "user"},
        {"read paste, restore pending", PasteMode::paste, true, false, "user"},
        {"unread keep", PasteMode::keep, false, false, "text"},
        {"read keep", PasteMode::keep, true, false, "text"},
        {"taken by another", PasteMode::paste, false, true, "other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.putUserClipboard();
        rig.paste("p", "dictated", c.mode);
        rig.paste("w", "waiting", PasteMode::copy);
        rig.clock.advance(0.05);
        if (c.read) {
            rig.board.read(pasteboardTypeString);
            rig.clock.advance(0.1);
        }
        if (c.otherWrote) {
            rig.board.writeByOther({dataItem({{"text/plain", "theirs"}})});
        }
        rig.paster.stop();
        EXPECT_TRUE(rig.done.empty());
        EXPECT_FALSE(rig.paster.busy());
        EXPECT_EQ(rig.paster.current(), nullptr);
        EXPECT_EQ(rig.paster.waiting(), 0u);
        const std::string left = c.leftBehind;
        if (left == "user") {
            EXPECT_EQ(rig.contentsNow(), rig.userClipboard());
        } else if (left == "text") {
            EXPECT_EQ(rig.contentsNow(), plainText("dictated"));
        } else {
            EXPECT_EQ(rig.contentsNow(), (PasteboardSnapshot{{{"text/plain", Bytes("theirs")}}}));
        }
        // Nothing of the paste runs afterwards: no outcome, no further change.
        auto count = rig.board.changeCount();
        rig.clock.advance(5.0);
        EXPECT_TRUE(rig.done.empty());
        EXPECT_EQ(rig.board.changeCount(), count);
        EXPECT_EQ(rig.keystrokes.size(), 1u);
        rig.paster.stop(); // a second stop does nothing
        EXPECT_EQ(rig.board.changeCount(), count);
    }
}

// Paste keys that read the selection (Shift+Insert of PRIMARY): the text is offered there too,
// either read counts, and the user's selection comes back however the paste ends.
TEST(Paster, TheSelectionIsOfferedAndGivenBackWhereThePasteKeysReadIt) {
    struct Case {
        const char* name;
        PasteMode mode;
        bool readsSelection;
        const char* then; // "read selection", "read clipboard", "nothing", "other selects", "stop"
        PasteResult result;
        const char* clipboardAfter; // "user" or "text"
        const char* selectionAfter; // "user", "other" or "untouched"
    };
    const Case cases[] = {
        {"read from the selection", PasteMode::paste, true, "read selection", PasteResult::read,
         "user", "user"},
        {"read from the clipboard", PasteMode::paste, true, "read clipboard", PasteResult::read,
         "user", "user"},
        {"never read", PasteMode::paste, true, "nothing", PasteResult::notRead, "text", "user"},
        {"keep leaves the text on the clipboard only", PasteMode::keep, true, "read selection",
         PasteResult::read, "text", "user"},
        {"the user selects meanwhile", PasteMode::paste, true, "other selects", PasteResult::read,
         "user", "other"},
        {"the helper stops", PasteMode::paste, true, "stop", PasteResult::read, "user", "user"},
        {"paste keys of the clipboard", PasteMode::paste, false, "read clipboard",
         PasteResult::read, "user", "untouched"},
        {"copy", PasteMode::copy, true, "nothing", PasteResult::copied, "text", "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        MemoryPasteboard selection;
        int asked = 0;
        rig.paster.offerOnSelection(selection, [&] {
            ++asked;
            return c.readsSelection;
        });
        rig.putUserClipboard();
        selection.writeByOther({dataItem({{"UTF8_STRING", "selected words"}})});
        const PasteboardSnapshot userSelection{{{"UTF8_STRING", Bytes("selected words")}}};
        const std::size_t callsBefore = selection.calls.size();
        rig.duringKeystroke = [&] {
            if (c.readsSelection && c.mode != PasteMode::copy) {
                EXPECT_TRUE(selection.items().at(0)->isPromised(pasteboardTypeString));
            }
        };
        rig.paste("p", "dictated", c.mode);
        EXPECT_EQ(asked, c.mode == PasteMode::copy ? 0 : 1);
        rig.clock.advance(0.05);

        const std::string then = c.then;
        if (then == "read selection") {
            EXPECT_EQ(selection.read(pasteboardTypeString), Bytes("dictated"));
        } else if (then == "read clipboard" || then == "other selects") {
            EXPECT_EQ(rig.board.read(pasteboardTypeString), Bytes("dictated"));
        }
        if (then == "other selects") {
            selection.writeByOther({dataItem({{"UTF8_STRING", "new choice"}})});
        }
        if (then == "stop") {
            rig.paster.stop();
            EXPECT_TRUE(rig.done.empty());
        } else {
            rig.clock.advance(2.0);
            ASSERT_EQ(rig.done.size(), 1u);
            EXPECT_EQ(rig.done[0].outcome.result, c.result);
        }

        EXPECT_EQ(Rig::contentsOf(rig.board), std::string(c.clipboardAfter) == "user"
                                                  ? rig.userClipboard()
                                                  : plainText("dictated"));
        const std::string selectionAfter = c.selectionAfter;
        if (selectionAfter == "untouched") {
            EXPECT_EQ(selection.calls.size(), callsBefore) << "no call on the selection";
        } else if (selectionAfter == "user") {
            EXPECT_EQ(Rig::contentsOf(selection), userSelection);
        } else {
            EXPECT_EQ(Rig::contentsOf(selection),
                      (PasteboardSnapshot{{{"UTF8_STRING", Bytes("new choice")}}}));
        }
        // Nothing more happens to the selection afterwards.
        auto count = selection.changeCount();
        rig.clock.advance(5.0);
        EXPECT_EQ(selection.changeCount(), count);
    }
}

TEST(PasteKeyCode, TakesTheLayoutsKeyElseTheAnsiV) {
    std::vector<std::string> asked;
    EXPECT_EQ(pasteKeyCode([&](const std::string& c) -> std::optional<std::uint16_t> {
                  asked.push_back(c);
                  return 47;
              }),
              47);
    EXPECT_EQ(asked, std::vector<std::string>{"v"});
    EXPECT_EQ(pasteKeyCode([](const std::string&) { return std::optional<std::uint16_t>(); }),
              KeyCode::ansiV);
    EXPECT_EQ(pasteKeyCode([](const std::string&) { return std::optional<std::uint16_t>(0); }), 0)
        << "key code 0 (A) is a key, not an absence";
}
