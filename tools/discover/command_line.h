// The tool's options as the command-line library declares them: one
// declaration each, with its help text and the check of its value, which
// both the parse and --help read.
#ifndef VARNHOLT_TOOLS_DISCOVER_COMMAND_LINE_H
#define VARNHOLT_TOOLS_DISCOVER_COMMAND_LINE_H

#include <string>

#include "options.h"

namespace CLI {
class App;
}

namespace discover {

// Declares every option on app, in the order of --help. The callbacks check
// each value as it comes and store it in options; a refused value leaves
// its message in refusal and ends the parse.
void DescribeOptions(CLI::App *app, Options *options, std::string *refusal);

}  // namespace discover

#endif  // VARNHOLT_TOOLS_DISCOVER_COMMAND_LINE_H
