// varnholt-discover: finds the devices on the local network through the
// library's public interface. main parses the command line and dispatches:
// the help, the version, a single search (run_search.cpp) or a watch
// (run_watch.cpp).
#include <cstdio>
#include <string>
#include <vector>

#include "console.h"
#include "fleet.h"
#include "options.h"
#include "platform.h"
#include "runs.h"

const char ProgramName[] = "varnholt-discover";

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    discover::Options options;
    std::string error;
    if (!discover::ParseArguments(args, &options, &error)) {
        PrintError(error);
        std::fprintf(stderr, "Try '%s --help'.\n", ProgramName);
        return discover::ExitUsage;
    }
    if (options.help) {
        std::fputs(discover::UsageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s %s\n", ProgramName, VARNHOLT_TOOL_VERSION);
        return 0;
    }
    if (!options.fleet.empty())
        return RunFleet(options);
    std::vector<discover::AdapterAddress> adapters;
    if (options.adapters.Any() && Platform_ListAdapters(&adapters) &&
        !discover::CheckAdapterChoice(options.adapters, adapters, &error)) {
        PrintError(error);
        return discover::ExitUsage;
    }
    return options.watchSeconds > 0 ? RunWatch(options) : RunSearch(options);
}
