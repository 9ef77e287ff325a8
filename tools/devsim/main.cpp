// varnholt-devsim: simulated devices that answer discovery requests. The
// options are read in options.cpp, the devices answer in simulator.cpp,
// the system's part (sockets, clock, signals) is in udp_posix.cpp and
// udp_win.cpp.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"
#include "options.h"
#include "simulator.h"
#include "udp.h"

// Bad arguments and bad descriptions give 2 before the log is opened, so they appear on standard
// error only. Later failures give 1.
int main(int argc, char **argv)
{
    using namespace devsim;
    Simulator sim;
    int exitCode = 0;
    if (!ParseOptions(argc, argv, sim.options, exitCode))
        return exitCode;

    std::string error;
    for (const std::string &description : sim.options.deviceDescriptions) {
        Device d;
        if (!ParseDevice(description, sim.options.defaults, d, error)) {
            std::fprintf(stderr, "varnholt-devsim: --device '%s': %s\n", description.c_str(), error.c_str());
            return 2;
        }
        sim.devices.push_back(d);
    }
    // Files are read after every --device option, wherever they stand on the command line, so
    // their devices get the higher indices.
    for (const std::string &path : sim.options.deviceFiles) {
        if (!ParseDeviceFile(path, sim.options.defaults, sim.devices, error)) {
            std::fprintf(stderr, "varnholt-devsim: %s\n", error.c_str());
            return 2;
        }
    }
    if (sim.devices.empty()) {
        std::fprintf(stderr, "varnholt-devsim: no device given (use --device or --file; --help)\n");
        return 2;
    }
    // Checked once both sources are merged: 1000 devices from a file and 25 options make 1025, one
    // more than the limit.
    if (sim.devices.size() > size_t(kMaxDevices)) {
        std::fprintf(stderr, "varnholt-devsim: at most %d devices\n", kMaxDevices);
        return 2;
    }

    // A stop signal that comes during the setup below is kept, and Run ends at its first check
    // with a normal "stop" line.
    Stop_Catch();

    if (!JsonLog_Open(sim.log, sim.options.logPath)) {
        std::fprintf(stderr, "varnholt-devsim: cannot open the log %s: %s\n", sim.options.logPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Setup runs only when Udp_Start succeeded, and either one leaves its message in error.
    if (!Udp_Start(error) || !Setup(sim, error)) {
        std::fprintf(stderr, "varnholt-devsim: %s\n", error.c_str());
        JsonLog_Write(sim.log, "error", JsonObject().Str("what", error));
        JsonLog_Close(sim.log);
        return 1;
    }
    LogStart(sim);
    // Written after Setup, so a reader who sees the file finds the sockets bound.
    if (!sim.options.readyFile.empty() && !WriteReadyFile(sim.options.readyFile)) {
        std::fprintf(stderr, "varnholt-devsim: cannot write %s: %s\n", sim.options.readyFile.c_str(),
                     std::strerror(errno));
        return 1;
    }
    int result = Run(sim);
    JsonLog_Close(sim.log);
    Udp_Stop();
    return result;
}
