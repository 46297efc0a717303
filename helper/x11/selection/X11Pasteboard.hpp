// The desktop's clipboard: the CLIPBOARD selection of the X server, owned through the helper's
// unmapped window. Its contents are one item whose types are the selection's targets.
//
// - Writing takes ownership with a server timestamp and answers every request from the items
//   written (text under all the usual text targets, large data in INCR steps, MULTIPLE).
// - The change count grows with every clear of the helper's and every change of ownership by
//   another client (XFixes, and a look at the owner before each comparison).
// - Reading another owner's contents converts each of its data targets, each answer bounded in
//   time; reading the helper's own contents makes no X request.
// - Requests for promised data say whether they come from the front application (X-Resource).
//
// Main thread only.
#pragma once

#include "BridgeReads.hpp"
#include "pluvo/core/desktop/Clipboard.hpp"
#include "x11/XConnection.hpp"

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include <xcb/xcb.h>

namespace pluvo::helper::x11 {

// Seconds another owner has for each answer: the answer to a conversion, and each step of an
// INCR transfer. An owner that misses one is not asked again during that read.
inline constexpr double answerLimit = 1.0;
// Seconds all conversions of one reading of the clipboard may take together.
inline constexpr double readingLimit = 5.0;
// Seconds the clipboard manager has to take the contents over when the helper stops.
inline constexpr double handOverLimit = 0.5;
// Seconds an outgoing INCR transfer may go without progress before it is dropped.
inline constexpr double transferIdleLimit = 10.0;

// The text targets under which plain text is offered.
inline constexpr const char* textTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8",
                                              "text/plain", "STRING", "TEXT"};

// The Linux clipboard managers' mark for contents they must not record.
inline constexpr const char* passwordManagerHint = "x-kde-passwordManagerHint";

// Plain text in ISO 8859-1, as the STRING target wants it; characters it lacks become "?".
std::string latin1(std::string_view utf8);

class X11Pasteboard final : public core::Clipboard {
public:
    // Without a usable connection every write fails and the clipboard reads empty.
    explicit X11Pasteboard(XConnection* x);
    ~X11Pasteboard() override;
    X11Pasteboard(const X11Pasteboard&) = delete;
    X11Pasteboard& operator=(const X11Pasteboard&) = delete;

    std::int64_t clearContents() override;
    bool setString(const std::string& string, const std::string& type) override;
    std::int64_t prepareForNewContents(core::PasteboardContentsOptions options) override;
    bool writeObjects(const core::PasteboardItems& items) override;
    std::int64_t changeCount() override;
    std::optional<core::PasteboardItems> pasteboardItems() override;

    // Whether the helper owns CLIPBOARD, as last seen.
    bool owns() const { return owning_; }

    // Gives what the helper owns to the running clipboard manager (the freedesktop
    // SAVE_TARGETS convention), serving its requests for at most `limit` seconds. True when
    // the manager said it has taken the contents; false at once without a manager or without
    // contents.
    bool handOver(double limit) override;

    // The client behind a requesting window can be named (X-Resource 1.2).
    bool canTellReader() override { return canNameClients_; }

    // The compositor carries this clipboard to Wayland windows (GNOME's mutter): their reads
    // come through its client (see BridgeReads).
    void readThroughCompositor() { bridge_.emplace(); }

private:
    struct Atoms {
        xcb_atom_t clipboard, targets, timestamp, multiple, saveTargets, deleteTarget,
            insertSelection, insertProperty, incr, utf8String, clipboardManager, passwordHint,
            saveProperty;
    };
    struct Reading;
    class ForeignItem;
    struct Converted {
        xcb_atom_t type;
        std::uint8_t format;
        core::Bytes bytes;
    };
    struct Answer {
        xcb_atom_t type;
        std::uint8_t format;
        core::Bytes bytes;
    };
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        std::uint8_t format;
        core::Bytes data;
        std::size_t offset;
        double lastActivity;
    };
    struct Form {
        xcb_atom_t type;
        std::uint8_t format;
    };

    bool usable() const;
    xcb_atom_t atomFor(const std::string& name);
    std::string nameOf(xcb_atom_t atom);
    void nameAll(const std::vector<xcb_atom_t>& atoms);

    // Ownership and the change count.
    void own();
    bool stillOwner();
    void lose();
    void sync();
    void noteOwner(xcb_window_t owner, xcb_timestamp_t when);
    void noteClear(xcb_timestamp_t when);
    bool beforeOwnership(xcb_timestamp_t when) const;

    // Reading another owner.
    std::optional<Converted> convert(Reading& reading, xcb_atom_t target);
    std::vector<std::string> readTargets(Reading& reading);
    std::optional<core::Bytes> readData(Reading& reading, const std::string& type);

    // Serving the helper's own contents.
    bool handle(const xcb_generic_event_t& event);
    void serve(const xcb_selection_request_event_t& request);
    bool convertInto(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target);
    bool serveMultiple(xcb_window_t requestor, xcb_atom_t property);
    std::vector<xcb_atom_t> offeredTargets();
    std::optional<Answer> answerFor(xcb_atom_t target, xcb_window_t requestor);
    core::Requester requesterOf(xcb_window_t requestor);
    void awaitCompositorRead();
    void send(xcb_window_t requestor, xcb_atom_t property, const Answer& answer);
    void startTransfer(xcb_window_t requestor, xcb_atom_t property, const Answer& answer);
    bool progress(xcb_window_t window, xcb_atom_t property, std::uint8_t state);
    void dropTransfers(xcb_window_t window);
    void releaseWindow(xcb_window_t window);
    static gboolean checkTransfers(gpointer self);

    XConnection* x_;
    Atoms atoms_{};
    std::optional<std::uint8_t> xfixesEvent_;
    bool canNameClients_ = false;
    XConnection::HandlerId handler_ = 0;
    std::size_t chunk_ = 256 * 1024;

    std::int64_t changeCount_ = 0;
    bool owning_ = false;
    xcb_timestamp_t ownTime_ = XCB_CURRENT_TIME;
    xcb_window_t lastOwner_ = XCB_NONE;
    core::PasteboardItems items_;

    std::unordered_map<std::string, xcb_atom_t> atomsByName_;
    std::unordered_map<xcb_atom_t, std::string> names_;
    std::unordered_map<std::string, Form> forms_; // type and format each target came in
    unsigned nextProperty_ = 0;
    std::vector<xcb_atom_t> readProperties_;

    std::list<Transfer> transfers_;
    std::unordered_map<xcb_window_t, std::uint32_t> savedMasks_; // requestors' event masks
    guint transferTimer_ = 0;

    std::optional<BridgeReads> bridge_;
};

} // namespace pluvo::helper::x11
