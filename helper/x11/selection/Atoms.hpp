// The atoms of the clipboard selection: the well-known ones, interned together at start, and a
// table of names for the targets met on the way, each looked up once.
#pragma once

#include "clipboard/TextForms.hpp"
#include "x11/XConnection.hpp"

#include <string>
#include <unordered_map>
#include <vector>
#include <xcb/xcb.h>

namespace pluvo::helper::x11 {

// The text targets under which plain text is offered.
inline constexpr const char* textTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8",
                                              "text/plain", "STRING", "TEXT"};

using clipboard::passwordManagerHint;

struct SelectionAtoms {
    xcb_atom_t clipboard, primary, targets, timestamp, multiple, saveTargets, deleteTarget,
        insertSelection, insertProperty, incr, utf8String, clipboardManager, passwordHint,
        saveProperty;
};

class AtomTable {
public:
    // Interns the well-known atoms and the text targets in one round of requests.
    explicit AtomTable(XConnection& x);

    const SelectionAtoms& known() const { return known_; }

    // The atom of `name`, interned once.
    xcb_atom_t atomFor(const std::string& name);
    // The name of `atom`, asked once; empty when the server knows none or it is longer than
    // any type's name.
    std::string nameOf(xcb_atom_t atom);
    // Asks the names of all `atoms` not known yet, in one round of requests.
    void nameAll(const std::vector<xcb_atom_t>& atoms);
    // The name of `atom` when it is known already, else null.
    const std::string* knownName(xcb_atom_t atom) const;

private:
    void remember(const std::string& name, xcb_atom_t atom);

    XConnection& x_;
    static constexpr std::size_t maxNames = 16384;
    static constexpr std::size_t maxNameLength = 1024;

    SelectionAtoms known_{};
    std::unordered_map<std::string, xcb_atom_t> lasting_; // the well-known ones
    std::unordered_map<std::string, xcb_atom_t> atomsByName_;
    std::unordered_map<xcb_atom_t, std::string> names_;
};

} // namespace pluvo::helper::x11
