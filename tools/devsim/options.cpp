/*
 * Turns the command line into an Options object in one pass from left to right, ending at the
 * first bad argument or at an option that only prints something. Device descriptions and file
 * names are merely collected; main parses them afterwards with the finished defaults, so --delay
 * 50 also becomes the default of a --device written before it. Repeating --device or --file adds
 * an entry, while repeating one of the single-valued options replaces the earlier value.
 */
#include "options.h"

#include <cstdlib>
#include <cstring>

#include "device.h"

namespace devsim {

// The defaults and limits in this text are typed by hand: the defaults repeat the initial values
// in Options, the limits repeat the checks in ParseOptions. A change to one needs the same change
// here.
void Usage(FILE *out)
{
    std::fprintf(out,
        "usage: varnholt-devsim [options] [--device DESCRIPTION]... [--file FILE]...\n"
        "Simulated devices answering discovery requests on UDP.\n"
        "  --device DESCRIPTION  one device: key=value pairs separated by blanks (see below)\n"
        "  --file FILE        a device file: one device description per line, # comments\n"
        "  --port N           UDP port the requests arrive on (default 10000)\n"
        "  --answer MODE      each: answer every copy of a request (default);\n"
        "                     first: only the first copy, per device and transaction number\n"
        "  --delay MS         wait this long before each reply (default 0, at most 60000)\n"
        "  --duration SEC     stop after this many seconds (default 600, at most 86400)\n"
        "  --log FILE         JSON-lines log of every datagram, - for standard output (default)\n"
        "  --ready-file FILE  written once every socket is bound\n"
        "  --max-replies N    stop replying after N replies (default 100000)\n"
        "  --list-kinds       print the kinds of malformed replies and exit\n"
        "  --version          print the program's name and version and exit\n"
        "  -h, --help         print this text and exit\n"
        "Device keys: name mac ip (mac and ip required) stated-ip port type value6 value7\n"
        "  text8 text9 value16 value5 fields group pad malformed answer delay match iface.\n"
        "Values may be double-quoted and know the escapes \\\\ \\\" \\n \\t \\xHH.\n"
        "Example: --device 'name=\"Pump 1\" mac=02:00:5E:10:00:01 ip=198.18.1.10 value6=7 text9=hall'\n"
        "Exit status: 0 after a normal stop (--duration, SIGTERM, SIGINT, SIGHUP), 1 when a\n"
        "  socket cannot be bound or a file written, 2 for bad arguments or a bad description.\n");
}

bool ParseOptions(int argc, char **argv, Options &o, int &exitCode)
{
    // Takes the argument after option i and moves i onto it, so the loop does not read the value
    // as an option. The value may look like an option itself: "--log --port" logs to a file named
    // --port. At the end of the arguments it prints the message and returns nullptr, and the
    // caller only has to return false.
    auto need = [&](int &i) -> const char * {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "varnholt-devsim: %s needs a value\n", argv[i]);
            return nullptr;
        }
        return argv[++i];
    };
    // Set once for all the error returns below; only the printing options and the end of the loop
    // change it to 0.
    exitCode = 2;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        unsigned long long n;
        const char *v = nullptr;
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            exitCode = 0;
            return false;
        } else if (a == "--version") {
            std::printf("varnholt-devsim %s\n", VARNHOLT_TOOL_VERSION);
            exitCode = 0;
            return false;
        } else if (a == "--list-kinds") {
            for (Malformed k : MalformedKinds())
                std::printf("%s\n", MalformedName(k));
            exitCode = 0;
            return false;
        } else if (a == "--device") {
            if (!(v = need(i)))
                return false;
            o.deviceDescriptions.push_back(v);
        } else if (a == "--file") {
            if (!(v = need(i)))
                return false;
            o.deviceFiles.push_back(v);
        } else if (a == "--port") {
            if (!(v = need(i)))
                return false;
            // ParseUnsigned is given only an upper limit, so port 0 needs its own test. The limit
            // of 65535 also keeps the cast to uint16_t from cutting off digits.
            if (!ParseUnsigned(v, 65535, n) || n == 0) {
                std::fprintf(stderr, "varnholt-devsim: --port takes 1 to 65535, not %s\n", v);
                return false;
            }
            o.port = uint16_t(n);
        } else if (a == "--answer") {
            if (!(v = need(i)))
                return false;
            if (std::strcmp(v, "each") == 0) {
                o.defaults.answer = AnswerMode::Each;
            } else if (std::strcmp(v, "first") == 0) {
                o.defaults.answer = AnswerMode::First;
            } else {
                std::fprintf(stderr, "varnholt-devsim: --answer takes each or first, not %s\n", v);
                return false;
            }
        } else if (a == "--delay") {
            if (!(v = need(i)))
                return false;
            if (!ParseUnsigned(v, 60000, n)) {
                std::fprintf(stderr, "varnholt-devsim: --delay takes 0 to 60000 milliseconds, not %s\n", v);
                return false;
            }
            o.defaults.delayMs = int(n);
        } else if (a == "--duration") {
            if (!(v = need(i)))
                return false;
            char *end = nullptr;
            double d = std::strtod(v, &end);
            // Refuses text without a number, a number with something after it such as 10s, and
            // values out of range. Writing !(d > 0) instead of d <= 0 also refuses "nan", which
            // strtod accepts and which compares false with everything. Fractions such as 0.5 pass.
            if (end == v || *end != '\0' || !(d > 0) || d > 86400) {
                std::fprintf(stderr, "varnholt-devsim: --duration takes more than 0 and at most 86400 seconds, not %s\n", v);
                return false;
            }
            o.duration = d;
        } else if (a == "--log") {
            if (!(v = need(i)))
                return false;
            o.logPath = v;
        } else if (a == "--ready-file") {
            if (!(v = need(i)))
                return false;
            o.readyFile = v;
        } else if (a == "--max-replies") {
            if (!(v = need(i)))
                return false;
            // 0 is allowed and gives a simulator that logs requests but sends no reply, since
            // SendReply compares its count with this limit before sending.
            if (!ParseUnsigned(v, 1000000000ull, n)) {
                std::fprintf(stderr, "varnholt-devsim: --max-replies takes 0 to 1000000000, not %s\n", v);
                return false;
            }
            o.maxReplies = n;
        } else {
            std::fprintf(stderr, "varnholt-devsim: unknown argument %s (try --help)\n", a.c_str());
            return false;
        }
    }
    exitCode = 0;
    return true;
}

}  // namespace devsim
