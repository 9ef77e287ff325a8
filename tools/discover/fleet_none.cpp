// The fleet view needs the MQTT client library (libmosquitto), which this
// build does not carry: the Windows build, or Linux without libmosquitto-dev.
#include "console.h"
#include "fleet.h"

int RunFleet(const discover::Options &)
{
    PrintError("--fleet is not available in this build (it needs libmosquitto, on Linux)");
    return discover::ExitUsage;
}
