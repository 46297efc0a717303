// What the X server lets the helper do.
#pragma once

namespace pluvo::helper::x11 {

class XConnection;

// Whether key events of the whole session can be watched: XInput 2 on a live connection.
bool canListen(XConnection* x);

// Whether key events can be posted: XTEST on a live connection.
bool canPost(XConnection* x);

} // namespace pluvo::helper::x11
