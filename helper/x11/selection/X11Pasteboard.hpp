// The desktop's clipboard: the CLIPBOARD selection of the X server, owned through the helper's
// unmapped window. Its contents are one item whose types are the selection's targets. The same
// class serves the PRIMARY selection, which some applications paste from (xterm's
// Shift+Insert); several instances share one connection and window.
//
// - Writing takes ownership with a server timestamp; the SelectionServer answers every request
//   from the items written.
// - The change count grows with every clear of the helper's and every change of ownership by
//   another client (XFixes, and a look at the owner before each comparison).
// - Reading another owner's contents goes through the ForeignReader; reading the helper's own
//   contents makes no X request.
// - Once promised contents are written, the paste keystroke follows: the application in front
//   gets to ask for the new targets first, where it asks (OwnerNotice).
// - At the end, handOver gives what the helper owns to the clipboard manager (HandOver).
//
// Main thread only.
#pragma once

#include "Atoms.hpp"
#include "BridgeReads.hpp"
#include "HandOver.hpp"
#include "OwnerNotice.hpp"
#include "Reading.hpp"
#include "Server.hpp"
#include "pluvo/core/desktop/Clipboard.hpp"
#include "x11/XConnection.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <xcb/xcb.h>

namespace pluvo::helper::x11 {

class X11Pasteboard final : public core::Clipboard {
public:
    enum class Selection { clipboard, primary };

    // Without a usable connection every write fails and the clipboard reads empty.
    explicit X11Pasteboard(XConnection* x, Selection which = Selection::clipboard);
    ~X11Pasteboard() override;
    X11Pasteboard(const X11Pasteboard&) = delete;
    X11Pasteboard& operator=(const X11Pasteboard&) = delete;

    std::int64_t clearContents() override;
    bool setString(const std::string& string, const std::string& type) override;
    std::int64_t prepareForNewContents(core::PasteboardContentsOptions options) override;
    bool writeObjects(const core::PasteboardItems& items) override;
    std::int64_t changeCount() override;
    std::optional<core::PasteboardItems> pasteboardItems() override;

    // Whether the helper owns the selection, as last seen.
    bool owns() const { return owned_.owning; }

    // Gives what the helper owns to the running clipboard manager (the freedesktop
    // SAVE_TARGETS convention), serving its requests for at most `limit` seconds. True when
    // the manager said it has taken the contents; false at once without a manager or without
    // contents, and always for PRIMARY, which managers do not keep.
    bool handOver(double limit) override;

    // The client behind a requesting window can be named (X-Resource 1.2).
    bool canTellReader() override { return canNameClients_; }

    // The compositor carries this clipboard to Wayland windows (GNOME's mutter): their reads
    // come through its client (see BridgeReads).
    void readThroughCompositor();

    // The X server is XWayland: the window the window manager names active is the front
    // application's only where it is an application's window (isApplicationWindow); while a
    // Wayland window has the focus no X11 client is in front.
    void onXwayland();

private:
    bool usable() const;

    // Ownership and the change count.
    void own();
    bool stillOwner();
    void lose();
    void sync();
    void noteOwner(xcb_window_t owner, xcb_timestamp_t when);
    void noteClear(xcb_timestamp_t when);
    bool beforeOwnership(xcb_timestamp_t when) const;

    // Every event of the connection passes here first; true when it was the selection's.
    bool handle(const xcb_generic_event_t& event);

    // Serves requests until the compositor has read new promised contents, briefly.
    void awaitCompositorRead();

    // Serves requests until the application in front has asked for the new contents' targets,
    // where it is known or likely to ask (OwnerNotice).
    void awaitFrontNotice();
    // Serves the requests for the helper's selections (for `selection` only, when given) that
    // come until `deadline`, or until `enough` says so after serving one.
    void
    serveRequestsUntil(double deadline, std::optional<xcb_atom_t> selection,
                       const std::function<bool(const xcb_selection_request_event_t&)>& enough);

    // A request for the targets: who asks soon after contents that no keystroke follows went
    // on the clipboard is a client that asks upon a change of owner (OwnerNotice).
    void noteTargetsRequest(const xcb_selection_request_event_t& request);

    XConnection* x_;
    const Selection which_;
    std::optional<AtomTable> atoms_;
    xcb_atom_t selection_ = XCB_NONE;
    Forms forms_; // type and format each target came in
    Owned owned_;
    std::optional<ForeignReader> reader_;
    std::optional<SelectionServer> server_;
    std::optional<std::uint8_t> xfixesEvent_;
    bool canNameClients_ = false;
    XConnection::HandlerId handler_ = 0;

    std::int64_t changeCount_ = 0;
    xcb_window_t lastOwner_ = XCB_NONE;
    std::optional<BridgeReads> bridge_;
    OwnerNotices notices_;
    // When the helper last took CLIPBOARD with contents that no keystroke follows; none while
    // the paste keystroke follows the contents owned.
    std::optional<double> ownedQuietly_;
    bool xwayland_ = false;
};

} // namespace pluvo::helper::x11
