// The desktop's clipboard on a Wayland compositor with a data-control protocol: the seat's
// selection, set through sources of the helper's own and read through the offers of others.
// Its contents are one item whose types are the selection's MIME types.
//
// - Writing offers every type of the items written (plain text also under the usual text
//   types) and answers each request from them when it comes, writing without blocking.
// - The change count grows with every clear of the helper's and every selection made by
//   another client (its source cancelled, or a selection that is not the helper's).
// - Reading another owner's contents asks for each type through a pipe, each wait bounded in
//   time; reading the helper's own contents asks nobody.
// - Requests for promised data say whether they come from the front application: the pipe
//   of each request names its reader (see PipeReaders).
//
// Main thread only.
#pragma once

#include "DataControl.hpp"
#include "clipboard/TextForms.hpp"
#include "pluvo/core/desktop/Clipboard.hpp"

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pluvo::helper::wayland {

// Seconds another owner has for each part of an answer; an owner that misses one is not asked
// again during that reading.
inline constexpr double answerLimit = 1.0;
// Seconds all the answers of one reading of the clipboard may take together.
inline constexpr double readingLimit = 5.0;
// Seconds an outgoing answer may go without progress before it is dropped.
inline constexpr double transferIdleLimit = 10.0;
// Seconds a new selection waits for the application in front to take in the text of the paste
// it asked for (toolkits drop a read still under way when the selection changes).
inline constexpr double pasteDrainLimit = 1.0;
// The largest answer the helper takes from another owner, in bytes.
inline constexpr std::size_t answerSizeLimit = std::size_t{1} << 30;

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

class WaylandClipboard final : public core::Clipboard, private DataControl::Handler {
public:
    // The process id of the application in front, when known.
    using FrontProcess = std::function<std::optional<pid_t>()>;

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
    bool canTellReader() override { return canTell_; }

    // Finishes the answers under way (at most `limit` seconds). Nothing can take the contents
    // over: no compositor keeps a data-control client's selection once it is gone, so this
    // is false; a clipboard manager that copied the selection keeps it.
    bool handOver(double limit) override;

    // The protocol in use ("ext_data_control_v1" or "zwlr_data_control_v1").
    const char* protocol() const { return control_ ? control_->protocol() : ""; }

private:
    WaylandClipboard(WaylandConnection& wayland, FrontProcess frontProcess, std::string procRoot);
    struct Reading;
    class ForeignItem;
    struct Request {
        wl_proxy* source;
        std::string type;
        int fd;
    };
    struct Transfer {
        int fd;
        core::Bytes data;
        std::size_t offset;
        double lastActivity;
        guint watch;
        bool awaited; // the paste's text for the front application
    };
    // A pipe whose writing is done, watched (through a reading end of the helper's own) until
    // its reader has taken everything.
    struct Drain {
        int watcher;
        double since;
    };

    bool usable() const;
    void publish();
    void lose();
    void scheduleWork();
    static gboolean work(gpointer self);
    void publishClear();
    void servePending();
    void serve(const Request& request);
    core::Requester requesterOf(int fd);
    void startTransfer(int fd, core::Bytes data, bool awaited);
    void awaitPaste();
    void pruneDrains(double limit);
    bool progress(Transfer& transfer);
    void endTransfer(std::list<Transfer>::iterator it);
    static gboolean writable(gint fd, GIOCondition condition, gpointer self);
    static gboolean checkTransfers(gpointer self);
    std::optional<core::Bytes> read(DataOffer& offer, const std::string& type, Reading& reading);

    // DataControl::Handler
    void selectionChanged(std::shared_ptr<DataOffer> offer) override;
    void sendRequested(wl_proxy* source, const std::string& type, int fd) override;
    void sourceCancelled(wl_proxy* source) override;
    void deviceFinished() override;

    WaylandConnection& wayland_;
    FrontProcess frontProcess_;
    std::string procRoot_;
    std::unique_ptr<DataControl> control_;
    bool finished_ = false;
    bool canTell_ = false;

    std::int64_t changeCount_ = 0;
    bool owning_ = false;       // the contents are the helper's (published or about to be)
    bool clearPending_ = false; // a clear not yet shown to the compositor
    bool expectEmptyEcho_ = false;
    wl_proxy* source_ = nullptr; // the helper's live source, while it is the selection
    core::PasteboardItems items_;
    const core::PasteboardItem* ownText_ = nullptr; // the item setString made
    std::shared_ptr<DataOffer> selection_;          // another client's selection

    std::vector<Request> requests_;
    guint workIdle_ = 0;
    std::list<Transfer> transfers_;
    std::vector<Drain> drains_;
    guint transferTimer_ = 0;
};

} // namespace pluvo::helper::wayland
