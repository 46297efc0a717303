// A copy of everything on a pasteboard, taken before the helper writes its own text there, and
// the write-back that gives the user's clipboard back.
#pragma once

#include "pluvo/core/Pasteboard.hpp"

#include <map>
#include <string>
#include <vector>

namespace pluvo::core {

// One map per item that was on the pasteboard, in the pasteboard's order; each maps a type to
// the bytes the item had for it. An item none of whose data could be read is an empty map.
using PasteboardSnapshot = std::vector<std::map<std::string, Bytes>>;

// Reads every type of every item, data provided on request included. Cannot fail: what cannot
// be read is left out.
PasteboardSnapshot contents(Pasteboard& pasteboard);

// Clears the pasteboard and writes the snapshot's items back as plain data items, leaving out
// the empty ones. Failures are ignored.
void restore(const PasteboardSnapshot& snapshot, Pasteboard& pasteboard);

} // namespace pluvo::core
