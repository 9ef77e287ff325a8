// What the tool needs from the operating system beyond standard C++: the
// socket service that a host of the library starts itself, and whether
// standard error is a terminal. One file per platform implements it.
#ifndef VARNHOLT_TOOLS_DISCOVER_PLATFORM_H
#define VARNHOLT_TOOLS_DISCOVER_PLATFORM_H

#include <string>

// Before the first Varnholt_Create. False, with a message, when the sockets
// of the system cannot be used.
bool Platform_StartSockets(std::string *error);

// After the last Varnholt_Close.
void Platform_StopSockets();

bool Platform_StderrIsTerminal();

#endif  // VARNHOLT_TOOLS_DISCOVER_PLATFORM_H
