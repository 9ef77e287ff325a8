// The tool's two runs, each from the sockets' start to the exit status.
#ifndef VARNHOLT_TOOLS_DISCOVER_RUNS_H
#define VARNHOLT_TOOLS_DISCOVER_RUNS_H

#include "options.h"

// One search, then its devices in the chosen format.
int RunSearch(const discover::Options &options);

// Searches every options.watchSeconds until interrupted, printing what
// changed after each.
int RunWatch(const discover::Options &options);

#endif  // VARNHOLT_TOOLS_DISCOVER_RUNS_H
