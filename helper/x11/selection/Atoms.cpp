#include "Atoms.hpp"

#include <utility>

namespace pluvo::helper::x11 {

AtomTable::AtomTable(XConnection& x) : x_(x) {
    xcb_connection_t* c = x_.raw();
    const std::pair<const char*, xcb_atom_t SelectionAtoms::*> wanted[] = {
        {"CLIPBOARD", &SelectionAtoms::clipboard},
        {"PRIMARY", &SelectionAtoms::primary},
        {"TARGETS", &SelectionAtoms::targets},
        {"TIMESTAMP", &SelectionAtoms::timestamp},
        {"MULTIPLE", &SelectionAtoms::multiple},
        {"SAVE_TARGETS", &SelectionAtoms::saveTargets},
        {"DELETE", &SelectionAtoms::deleteTarget},
        {"INSERT_SELECTION", &SelectionAtoms::insertSelection},
        {"INSERT_PROPERTY", &SelectionAtoms::insertProperty},
        {"INCR", &SelectionAtoms::incr},
        {"UTF8_STRING", &SelectionAtoms::utf8String},
        {"CLIPBOARD_MANAGER", &SelectionAtoms::clipboardManager},
        {passwordManagerHint, &SelectionAtoms::passwordHint},
        {"_PLUVO_HELPER_SAVE", &SelectionAtoms::saveProperty},
    };
    // Asked all at once, with the text targets: one wait for all the answers.
    std::vector<std::string> names(std::begin(textTargets), std::end(textTargets));
    for (const auto& [name, member] : wanted) {
        names.emplace_back(name);
    }
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const std::string& name : names) {
        cookies.push_back(xcb_intern_atom(c, 0, nameLength(name.size()), name.data()));
    }
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        if (auto answer = reply(xcb_intern_atom_reply, c, cookies[i])) {
            remember(names[i], answer->atom);
        }
    }
    for (const auto& [name, member] : wanted) {
        auto it = atomsByName_.find(name);
        known_.*member = it == atomsByName_.end() ? xcb_atom_t(XCB_ATOM_NONE) : it->second;
    }
    lasting_ = atomsByName_;
}

void AtomTable::remember(const std::string& name, xcb_atom_t atom) {
    atomsByName_.emplace(name, atom);
    names_.emplace(atom, name);
}

xcb_atom_t AtomTable::atomFor(const std::string& name) {
    if (auto it = atomsByName_.find(name); it != atomsByName_.end()) {
        return it->second;
    }
    xcb_atom_t atom = x_.atom(name);
    if (atom != XCB_ATOM_NONE) {
        remember(name, atom);
    }
    return atom;
}

void AtomTable::nameAll(const std::vector<xcb_atom_t>& atoms) {
    std::vector<std::pair<xcb_atom_t, xcb_get_atom_name_cookie_t>> asked;
    for (xcb_atom_t atom : atoms) {
        if (atom != XCB_ATOM_NONE && !names_.contains(atom)) {
            asked.emplace_back(atom, xcb_get_atom_name(x_.raw(), atom));
        }
    }
    // Names learnt from other clients are kept up to a bound, then forgotten all at once.
    if (names_.size() + asked.size() > maxNames) {
        atomsByName_ = lasting_;
        names_.clear();
        for (const auto& [name, atom] : lasting_) {
            names_.emplace(atom, name);
        }
    }
    for (auto& [atom, cookie] : asked) {
        auto answer = reply(xcb_get_atom_name_reply, x_.raw(), cookie);
        if (!answer || names_.contains(atom)) {
            continue;
        }
        auto length = static_cast<std::size_t>(xcb_get_atom_name_name_length(answer.get()));
        if (length > maxNameLength) {
            names_.emplace(atom, std::string()); // no type has such a name
            continue;
        }
        std::string name(xcb_get_atom_name_name(answer.get()), length);
        atomsByName_.emplace(name, atom);
        names_.emplace(atom, std::move(name));
    }
}

std::string AtomTable::nameOf(xcb_atom_t atom) {
    nameAll({atom});
    auto it = names_.find(atom);
    return it == names_.end() ? std::string() : it->second;
}

const std::string* AtomTable::knownName(xcb_atom_t atom) const {
    auto it = names_.find(atom);
    return it == names_.end() ? nullptr : &it->second;
}

} // namespace pluvo::helper::x11
