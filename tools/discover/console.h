// What the tool says and writes: its messages on standard error, the live
// line of a search on a terminal, and the output on standard output.
#ifndef VARNHOLT_TOOLS_DISCOVER_CONSOLE_H
#define VARNHOLT_TOOLS_DISCOVER_CONSOLE_H

#include <cstddef>
#include <string>

extern const char ProgramName[];

// "varnholt-discover: MESSAGE" on standard error.
void PrintError(const std::string &message);

// The whole output, flushed; false, having said so, when it could not be
// written (a full disk, a closed pipe).
bool WriteOutput(const std::string &output);

// The live line on a terminal; nothing otherwise.
struct Progress {
    bool enabled;
    size_t shownLength;
};

void Progress_Show(Progress *progress, const std::string &text);
void Progress_Clear(Progress *progress);

#endif  // VARNHOLT_TOOLS_DISCOVER_CONSOLE_H
