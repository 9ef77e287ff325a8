// What the tool needs from the operating system beyond standard C++: the
// socket service that a host of the library starts itself, whether
// standard error is a terminal, a count of the machine's adapters for the
// message of a creation that failed, and their addresses, which a watch
// compares before each search. One file per platform implements it.
#ifndef VARNHOLT_TOOLS_DISCOVER_PLATFORM_H
#define VARNHOLT_TOOLS_DISCOVER_PLATFORM_H

#include <cstdint>
#include <string>
#include <vector>

#include "adapters.h"

// Before the first Varnholt_Create. False, with a message, when the sockets
// of the system cannot be used.
bool Platform_StartSockets(std::string *error);

// After the last Varnholt_Close.
void Platform_StopSockets();

bool Platform_StderrIsTerminal();

// Standard output as bytes, for output whose lines end with CR LF by
// their format (CSV): a Windows text stream would add a second CR.
void Platform_BinaryOutput();

// The machine's adapters as the library lists them, counted as it counts
// them against its limit; false when the list cannot be had.
bool Platform_CountAdapters(discover::AdapterCount *count);

// After a creation that failed on local UDP port `port`: what the system
// can tell of the file descriptors and of the port's holder.
void Platform_DiagnoseCreate(uint16_t port, discover::CreateDiagnosis *diagnosis);

// The IPv4 addresses of the adapters that the library lists, each with its
// adapter's name; false when the list cannot be had.
bool Platform_ListAdapters(std::vector<discover::AdapterAddress> *adapters);

// The adapters and addresses that a search goes out from: those of
// Platform_ListAdapters without loopback and point-to-point links, which
// the library leaves out; false when the list cannot be had.
bool Platform_ListSearchedAdapters(std::vector<discover::AdapterAddress> *adapters);

#endif  // VARNHOLT_TOOLS_DISCOVER_PLATFORM_H
