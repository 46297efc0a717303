// Serving what the helper owns on a selection: every request answered from the items written
// (text under all the usual text targets, large data in INCR steps, MULTIPLE), promised data
// made for the requestor, and each outgoing INCR transfer driven by its requestor. Each answer
// with data is under way until its requestor has taken it (deleted the property, after the
// last INCR step), its window has gone, the server refused the write, or it went
// transferIdleLimit seconds without progress. Once transfersAtOnce answers for the same
// contents are under way, a request gets a refusal at once (all the pairs of a MULTIPLE
// request), but for the application in front where it can be told.
#pragma once

#include "Atoms.hpp"
#include "BridgeReads.hpp"
#include "Reading.hpp"
#include "clipboard/TextForms.hpp"
#include "loop/Handles.hpp"
#include "pluvo/core/Pasteboard.hpp"
#include "x11/XConnection.hpp"

#include <cstdint>
#include <glib.h>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <xcb/xcb.h>

namespace pluvo::helper::x11 {

// Seconds an outgoing INCR transfer may go without progress before it is dropped.
inline constexpr double transferIdleLimit = 10.0;

// Seconds a requestor window, once looked up, is taken to be the same application's.
inline constexpr double requesterMemory = 0.25;

// The answers with data for one contents under way at once (a flood of requests would otherwise
// have the helper write its data, and the server keep it, once for each).
inline constexpr std::size_t transfersAtOnce = 64;

// The pairs of one MULTIPLE request that are served; the rest are refused.
inline constexpr std::size_t multiplePairLimit = 1024;

using clipboard::latin1;

// What the helper owns: whether it owns the selection, since when, and the items.
struct Owned {
    bool owning = false;
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    core::PasteboardItems items;
};

class SelectionServer {
public:
    // Serves `selection`. `owned` and `forms` are read at each request; `canNameClients` says
    // whether requests for promised data can be told to come from the front application.
    SelectionServer(XConnection& x, AtomTable& atoms, const Owned& owned, const Forms& forms,
                    bool canNameClients, xcb_atom_t selection);
    ~SelectionServer();
    SelectionServer(const SelectionServer&) = delete;
    SelectionServer& operator=(const SelectionServer&) = delete;

    // Answers one request for the selection, a refusal with property None.
    void serve(const xcb_selection_request_event_t& request);

    // The targets offered for the items owned.
    std::vector<xcb_atom_t> offeredTargets();

    // A change of a property of another window: true when it was a step of a transfer.
    bool progress(xcb_window_t window, xcb_atom_t property, std::uint8_t state);

    // A requestor window that is gone: its transfers end. True when it had any.
    bool forget(xcb_window_t window);

    // An error from the server: a transfer whose write it refused ends. True when it was one.
    bool refused(const xcb_generic_error_t& error);

    // Reads of promised data are told apart as the compositor's bridge needs (see
    // BridgeReads); `bridge` outlives the server.
    void readThroughCompositor(BridgeReads* bridge) { bridge_ = bridge; }

    // The X server is XWayland: the application in front is an X11 client only where the
    // active window is an application's (isApplicationWindow).
    void onXwayland() { xwayland_ = true; }

private:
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
        core::Bytes data; // what is left to write in INCR steps (none for an answer written whole)
        std::size_t offset;
        double lastActivity;
        xcb_timestamp_t contents; // the time of the ownership whose contents it carries
        std::uint32_t write;      // the sequence number of its last write
    };

    bool convertInto(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target);
    bool serveMultiple(xcb_window_t requestor, xcb_atom_t property);
    std::optional<Answer> answerFor(xcb_atom_t target, xcb_window_t requestor);
    core::Requester requesterOf(xcb_window_t requestor);
    void send(xcb_window_t requestor, xcb_atom_t property, const Answer& answer);
    // Watches the requestor's deletions of its properties; false when its window is gone.
    bool watchRequestor(xcb_window_t requestor);
    bool atTheBound() const;
    void dropTransfers(xcb_window_t window);
    // A transfer to `window` has ended.
    void ended(xcb_window_t window);
    bool dropIdleTransfers();
    static std::uint64_t key(xcb_window_t window, xcb_atom_t property) {
        return std::uint64_t{window} << 32 | property;
    }

    XConnection& x_;
    AtomTable& atoms_;
    const Owned& owned_;
    const Forms& forms_;
    const bool canNameClients_;
    const xcb_atom_t selection_;
    std::size_t chunk_ = std::size_t{256} * 1024;

    // A window that receives transfers: its own event mask, and how many transfers it has.
    struct Requestor {
        std::uint32_t mask;
        std::size_t transfers;
    };
    std::unordered_map<std::uint64_t, Transfer> transfers_; // by requestor and property
    std::unordered_map<xcb_window_t, Requestor> requestors_;
    SourceHandle transferTimer_;               // drops stalled transfers, while there are any
    std::optional<core::Requester> requester_; // of the request being served
    // Who the windows that asked lately are, and when that was found (without a bridge).
    struct RecentRequester {
        core::Requester who;
        double at;
    };
    std::unordered_map<xcb_window_t, RecentRequester> recentRequesters_;
    bool pastTheBound_ = false; // for the request being served
    BridgeReads* bridge_ = nullptr;
    bool xwayland_ = false;
};

} // namespace pluvo::helper::x11
