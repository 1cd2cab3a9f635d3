#pragma once
// Top-level windows of the X display found by their exact title, as the
// single-instance rule and the tray's "show" command need them.
#include <string>

// The X window id of a top-level window whose _NET_WM_NAME (UTF-8), or else
// WM_NAME, equals title exactly; 0 when there is none or no display can be opened.
// displayName empty means $DISPLAY.
unsigned long FindTopLevelWindow(const std::string& title, const std::string& displayName = {});

// Maps, raises and asks the window manager (and the window itself) to activate the
// window through the _NET_ACTIVE_WINDOW client message. False without a display.
bool RestoreAndRaiseWindow(unsigned long window, const std::string& displayName = {});

// The atom the running service watches for in its native event filter.
const char* ActiveWindowAtomName();  // "_NET_ACTIVE_WINDOW"
// That atom's value on the display (atoms are the same for every client of one X
// server); 0 without a display.
unsigned long ActiveWindowAtom(const std::string& displayName = {});
// Whether the X display can be opened at all.
bool DisplayAvailable(const std::string& displayName = {});
