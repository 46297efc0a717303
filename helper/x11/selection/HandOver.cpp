#include "HandOver.hpp"

#include "loop/Timers.hpp"

namespace pluvo::helper::x11 {

bool handOverToManager(XConnection& x, const SelectionAtoms& atoms,
                       const std::vector<xcb_atom_t>& targets, double limit,
                       const SelectionEvents& events) {
    xcb_connection_t* c = x.raw();
    const xcb_window_t window = x.window();
    auto manager =
        reply(xcb_get_selection_owner_reply, c, xcb_get_selection_owner(c, atoms.clipboardManager));
    if (!manager || manager->owner == XCB_NONE) {
        return false;
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms.saveProperty, XCB_ATOM_ATOM, 32,
                        dataLength(targets.size()), targets.data());
    // No fresh server time here: asking for one could outlast the time the stop may take.
    xcb_convert_selection(c, window, atoms.clipboardManager, atoms.saveTargets, atoms.saveProperty,
                          XCB_CURRENT_TIME);
    xcb_flush(c);

    const double deadline = now() + limit;
    for (;;) {
        const double left = deadline - now();
        if (left <= 0) {
            return false;
        }
        // Serve the manager's requests while waiting for its answer.
        EventPtr event = x.waitFor(
            [&](const xcb_generic_event_t& e) {
                return eventType(e) == XCB_SELECTION_NOTIFY || events.wanted(e);
            },
            left);
        if (!event) {
            return false;
        }
        if (eventType(*event) == XCB_SELECTION_NOTIFY) {
            auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(*event);
            if (notify.requestor == window && notify.selection == atoms.clipboardManager &&
                notify.target == atoms.saveTargets) {
                return notify.property != XCB_NONE;
            }
            continue;
        }
        events.handle(*event);
    }
}

} // namespace pluvo::helper::x11
