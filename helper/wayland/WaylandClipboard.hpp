// The desktop's clipboard on a Wayland compositor with a data-control protocol: the seat's
// selection, set through sources of the helper's own and read through the offers of others.
// Its contents are one item whose types are the selection's MIME types.
//
// - Writing offers every type of the items written (plain text also under the usual text
//   types) and answers each request from them when it comes, writing without blocking (see
//   SourceServer).
// - The change count grows with every clear of the helper's and every selection made by
//   another client (its source cancelled, or a selection that is not the helper's).
// - Reading another owner's contents asks for each type through a pipe, each wait bounded in
//   time (see OfferReader); reading the helper's own contents asks nobody.
// - Requests for promised data say whether they come from the front application: the pipe
//   of each request names its reader (see PipeReaders).
//
// Main thread only.
#pragma once

#include "DataControl.hpp"
#include "OfferReader.hpp"
#include "PipeReaders.hpp"
#include "SourceServer.hpp"
#include "loop/Handles.hpp"
#include "pluvo/core/desktop/Clipboard.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pluvo::helper::wayland {

// The requests one turn of the main loop serves at most, and the time it spends on them.
inline constexpr std::size_t requestsPerTurn = 16;
inline constexpr double turnLimit = 0.01;
// The requests that wait for their turn at most, each with its pipe open; past them the one
// that has waited longest gets an empty answer at once. Requests come as fast as a client asks,
// and the compositor ends a client that does not take in its messages: the connection is read
// on whatever the backlog, and what is kept of it stays small (the descriptors the helper may
// hold are limited, and a process that grows its table of them stops for a kernel grace period;
// see main.cpp).
inline constexpr std::size_t requestsWaiting = 128;
// The requests for one source past which its contents are offered anew, under a new source:
// the compositor then makes the offer that a flood of requests came through inert and drops
// what is still to come of it, instead of passing on more than the helper can take in before
// the compositor, finding the connection full, ends it.
inline constexpr std::size_t requestsPerSource = 128;

class WaylandClipboard final : public core::Clipboard, private DataControl::Handler {
public:
    // The process id of the application in front, when known.
    using FrontProcess = RequestReaders::FrontProcess;

    // None when the compositor has no data-control protocol. `procRoot` is where processes'
    // open files are listed ("/proc").
    // `which` chooses the seat's clipboard or its primary selection.
    static std::unique_ptr<WaylandClipboard>
    open(WaylandConnection& wayland, FrontProcess frontProcess, std::string procRoot = "/proc",
         DataControl::Selection which = DataControl::Selection::clipboard);
    ~WaylandClipboard() override;
    WaylandClipboard(const WaylandClipboard&) = delete;
    WaylandClipboard& operator=(const WaylandClipboard&) = delete;

    std::int64_t clearContents() override;
    bool setString(const std::string& string, const std::string& type) override;
    std::int64_t prepareForNewContents(core::PasteboardContentsOptions options) override;
    bool writeObjects(const core::PasteboardItems& items) override;
    std::int64_t changeCount() override;
    std::optional<core::PasteboardItems> pasteboardItems() override;

    // The reader of a request is told by its pipe: it needs the compositor's process id, a
    // /proc that lists open files, and the front application's process.
    bool canTellReader() override { return server_.readers().canTell(); }

    // Finishes the answers under way (at most `limit` seconds). Nothing can take the contents
    // over: no compositor keeps a data-control client's selection once it is gone, so this
    // is false; a clipboard manager that copied the selection keeps it.
    bool handOver(double limit) override;

    // The protocol in use ("ext_data_control_v1" or "zwlr_data_control_v1").
    const char* protocol() const { return control_ ? control_->protocol() : ""; }

private:
    WaylandClipboard(WaylandConnection& wayland, FrontProcess frontProcess, std::string procRoot);
    // A request for the data of the helper's source, answered from the main loop.
    struct Request {
        wl_proxy* source;
        std::string type;
        UniqueFd fd;
    };

    bool usable() const;
    void publish();
    void lose();
    void scheduleWork();
    void publishClear();
    void retire(wl_proxy* source);
    void offerAnew();
    // Serves at most `most` waiting requests, for at most turnLimit seconds after the first.
    void servePending(std::size_t most);

    // DataControl::Handler
    void selectionChanged(std::shared_ptr<DataOffer> offer) override;
    void sendRequested(wl_proxy* source, const std::string& type, int fd) override;
    void sourceCancelled(wl_proxy* source) override;
    void deviceFinished() override;

    WaylandConnection& wayland_;
    std::unique_ptr<DataControl> control_;
    bool finished_ = false;

    std::int64_t changeCount_ = 0;
    bool owning_ = false;       // the contents are the helper's (published or about to be)
    bool clearPending_ = false; // a clear not yet shown to the compositor
    bool expectEmptyEcho_ = false;
    wl_proxy* source_ = nullptr; // the helper's live source, while it is the selection
    std::size_t asked_ = 0;      // the requests for source_
    // Sources no longer the selection, until the compositor has cancelled them; the last one
    // offerAnew replaced, whose requests are still answered.
    std::vector<wl_proxy*> retired_;
    wl_proxy* previous_ = nullptr;
    std::uint64_t contents_ = 0; // the number of the contents source_ offers
    core::PasteboardItems items_;
    const core::PasteboardItem* ownText_ = nullptr; // the item setString made
    std::shared_ptr<DataOffer> selection_;          // another client's selection

    SourceServer server_; // the answers for the helper's source
    OfferReader reader_;  // reads another client's selection
    std::deque<Request> requests_;
    SourceHandle work_; // serves the requests and shows a clear, from the main loop
};

} // namespace pluvo::helper::wayland
