// The helper's own data source on the seat: the MIME types it offers for the clipboard's items,
// and the answers to the requests for them. Each answer is written into the reader's pipe
// without blocking, as fast as the reader takes it, from the main loop; an answer whose reader
// takes nothing for transferIdleLimit seconds is dropped. At most transfersAtOnce answers for
// the same contents are under way: past them a request gets an empty answer at once (its pipe
// closed), but the application in front, where its reads can be told, is always answered. The text
// of a paste that the application in front asked for is watched until that application has taken it
// in, so that a new selection waits for it (see awaitPaste).
//
// Main thread only.
#pragma once

#include "PipeReaders.hpp"
#include "clipboard/TextForms.hpp"
#include "loop/Handles.hpp"
#include "pluvo/core/Pasteboard.hpp"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

namespace pluvo::helper::wayland {

// Seconds an outgoing answer may go without progress before it is dropped.
inline constexpr double transferIdleLimit = 10.0;
// The answers for one contents under way at once, each with its pipe open and its data held (a
// flood of readers that never read would otherwise hold a descriptor and a copy of the data
// each, for as long as the idle limit). Each contents has its own: readers that stall on the
// text of a paste do not keep the user's clipboard, given back after it, from its readers.
inline constexpr std::size_t transfersAtOnce = 64;
// Seconds a new selection waits for the application in front to take in the text of the paste
// it asked for (toolkits drop a read still under way when the selection changes).
inline constexpr double pasteDrainLimit = 1.0;

// The types under which plain text is offered.
inline constexpr const char* textTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                            "TEXT", "STRING"};

using clipboard::passwordManagerHint;

// The MIME types under which the helper offers `items`: each item's types; for the helper's
// own text (promised, or `ownText`) also every text type and, where the item is marked as
// concealed, the password managers' mark. Other items (a clipboard given back) keep exactly
// their types.
std::vector<std::string> offeredTypes(const core::PasteboardItems& items,
                                      const core::PasteboardItem* ownText = nullptr);

// How a request for a MIME type is answered from the items: the item and its type, and the
// form the data takes.
struct TypeAnswer {
    enum class Form { asIs, latin1, secret };
    std::shared_ptr<core::PasteboardItem> item;
    std::string type;
    Form form = Form::asIs;
};
std::optional<TypeAnswer> answerFor(const core::PasteboardItems& items, const std::string& mime);

class SourceServer {
public:
    // The watches and the timer of the answers run on `context` (the global default context
    // when null); `readers` tells who reads each request's pipe.
    SourceServer(RequestReaders readers, GMainContext* context)
        : readers_(std::move(readers)), context_(context) {}
    SourceServer(const SourceServer&) = delete;
    SourceServer& operator=(const SourceServer&) = delete;

    RequestReaders& readers() { return readers_; }

    // Answers a request for `mime` from `items`, the contents numbered `contents`, into the
    // pipe `fd`. Promised data is asked of its provider for the request's reader. Without data
    // for it, or past transfersAtOnce answers under way for those contents (but for the
    // application in front), the pipe closes at once: the reader sees an empty answer.
    void answer(UniqueFd fd, const std::string& mime, core::PasteboardItems items,
                std::uint64_t contents = 0);

    // Waits, at most pasteDrainLimit seconds, while the application in front is still taking in
    // the text of the paste it asked for: a new selection now would make its toolkit drop the
    // read, and the text would never land. Meanwhile, whenever `connection` (the compositor's
    // socket; -1 for none) has something to read, `handleEvents` handles it: a compositor
    // whose messages to the helper pile up ends the helper's connection. `handleEvents` says
    // whether the connection is still there.
    void awaitPaste(int connection = -1, const std::function<bool()>& handleEvents = {});

    // Goes on with the answers under way, until they are all written or `deadline` (seconds of
    // now()) passes.
    void finish(double deadline);

private:
    struct Transfer {
        std::uint64_t contents;
        UniqueFd fd;
        core::Bytes data;
        std::size_t offset;
        double lastActivity;
        SourceHandle watch; // while the pipe is full (removed before fd closes)
        bool awaited;       // the paste's text for the front application
    };
    using Transfers = std::list<Transfer>;
    // A pipe whose writing is done, watched (through a reading end of the helper's own) until
    // its reader has taken everything.
    struct Drain {
        UniqueFd watcher;
        double since;
    };
    enum class Which { all, awaited };

    void start(std::uint64_t contents, UniqueFd fd, core::Bytes data, bool awaited);
    bool progress(Transfer& transfer);
    bool writable(Transfers::iterator it);
    void end(Transfers::iterator it);
    std::vector<pollfd> pipesOf(Which which) const;
    void progressAll(Which which);
    bool checkTransfers();
    void pruneDrains(double limit);

    RequestReaders readers_;
    GMainContext* context_;
    Transfers transfers_;
    std::vector<Drain> drains_;
    SourceHandle timer_; // while there are transfers or drains
};

} // namespace pluvo::helper::wayland
