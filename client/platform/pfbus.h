// pfbus: whether the desktop's session bus is there to be used.
//
// GLib finds a session bus by DBUS_SESSION_BUS_ADDRESS, else the socket
// "bus" in XDG_RUNTIME_DIR, else it autolaunches one through dbus-launch on
// an X display.  That last way is never taken here: on a machine without
// dbus-launch it fails, the failure path keeps memory until exit, and a
// bus made on the side serves nobody else anyway.
#ifndef PFBUS_H
#define PFBUS_H

// True when DBUS_SESSION_BUS_ADDRESS is set and not empty, or
// XDG_RUNTIME_DIR is an absolute path holding a socket named "bus".
// Nothing is connected and nothing logged.
bool pfbus__sessionOffered(void);

#endif
