// The helper's own data source on the seat: the MIME types it offers for the clipboard's items,
// and the answers to the requests for them. Each answer is written into the reader's pipe
// without blocking, as fast as the reader takes it, from the main loop; an answer whose reader
// takes nothing for transferIdleLimit seconds is dropped. The text of a paste that the
// application in front asked for is watched until that application has taken it in, so that a
// new selection waits for it (see awaitPaste).
//
// Main thread only.
#pragma once

#include "PipeReaders.hpp"
#include "clipboard/TextForms.hpp"
#include "loop/Handles.hpp"
#include "pluvo/core/Pasteboard.hpp"

#include <list>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

namespace pluvo::helper::wayland {

// Seconds an outgoing answer may go without progress before it is dropped.
inline constexpr double transferIdleLimit = 10.0;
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

    // Answers a request for `mime` from `items` into the pipe `fd`. Promised data is asked of
    // its provider for the request's reader. Without data for it, the pipe closes at once: the
    // reader sees an empty answer.
    void answer(UniqueFd fd, const std::string& mime, core::PasteboardItems items);

    // Waits, at most pasteDrainLimit seconds, while the application in front is still taking in
    // the text of the paste it asked for: a new selection now would make its toolkit drop the
    // read, and the text would never land.
    void awaitPaste();

    // Goes on with the answers under way, until they are all written or `deadline` (seconds of
    // now()) passes.
    void finish(double deadline);

private:
    struct Transfer {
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

    void start(UniqueFd fd, core::Bytes data, bool awaited);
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
