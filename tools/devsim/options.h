// varnholt-devsim's command line: its options and their checks, apart
// from the simulator so that a table of cases tests them.
#ifndef VARNHOLT_DEVSIM_OPTIONS_H
#define VARNHOLT_DEVSIM_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config.h"

namespace devsim {

struct Options {
    uint16_t port = 10000;
    std::vector<std::string> deviceDescriptions;
    std::vector<std::string> deviceFiles;
    DeviceDefaults defaults;
    double duration = 600;
    std::string logPath = "-";
    std::string readyFile;
    unsigned long long maxReplies = 100000;
};

void Usage(FILE *out);

// Reads the arguments into o. false when the program ends here, with
// exitCode: 0 after --help, --version or --list-kinds (printed to standard
// output), 2 after a bad argument (a message on standard error).
bool ParseOptions(int argc, char **argv, Options &o, int &exitCode);

}  // namespace devsim

#endif
