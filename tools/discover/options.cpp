#include "options.h"

#include <cstdio>
#include <cstdlib>

#include "mac.h"
#include "text.h"

namespace discover {

namespace {

std::string Shown(const std::string &bytes) { return TerminalText(DecodeText(bytes)); }

bool ParsePort(const std::string &text, uint16_t *port)
{
    if (text.empty() || text.size() > 5)
        return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// Plain decimal only ("3", "0.5", ".25", "2."): strtod alone would also take
// "inf", "nan", hexadecimal and leading blanks.
bool ParseSeconds(const std::string &text, double *seconds)
{
    size_t digits = 0;
    size_t points = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.')
            ++points;
        else
            return false;
    }
    if (digits == 0 || points > 1)
        return false;
    *seconds = std::strtod(text.c_str(), nullptr);
    return true;
}

// A --quiet, --timeout or --watch value: plain decimal seconds, at most a
// day.
bool ParseSecondsOption(const std::string &name, const std::string &value, double *seconds, std::string *error)
{
    const std::string what = name == "--quiet" ? "quiet period" : name == "--watch" ? "watch interval" : "timeout";
    const std::string shown = Shown(value);
    if (!value.empty() && value[0] == '-') {
        *error = "invalid " + what + " '" + shown + "': it must not be negative";
        return false;
    }
    if (!ParseSeconds(value, seconds)) {
        *error = "invalid " + what + " '" + shown + "': expected a number of seconds, such as 3 or 0.5";
        return false;
    }
    if (*seconds > MaxTimeoutSeconds) {
        *error = "invalid " + what + " '" + shown + "': at most 86400 seconds";
        return false;
    }
    return true;
}

}  // namespace

std::string SecondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

bool ParseMac(const std::string &text, std::string *macText, std::string *error)
{
    const std::string head = "invalid MAC address \"" + Shown(text) + "\": ";
    uint8_t mac[6];
    if (!MacFromText(text, mac)) {
        *error = head + "expected 12 hexadecimal digits, such as 00A0B1C2D3E4, 00:A0:B1:C2:D3:E4 or 00-A0-B1-C2-D3-E4";
        return false;
    }
    // The library takes twelve zero digits for no MAC address at all, and
    // would ask every device.
    *macText = MacText(mac);
    if (*macText == "000000000000") {
        *error = head + "00:00:00:00:00:00 is no device's address; to search for every device, give no MAC address";
        return false;
    }
    return true;
}

bool ParseArguments(const std::vector<std::string> &args, Options *options, std::string *error)
{
    *options = Options();
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        if (name.compare(0, 2, "--") == 0) {
            size_t equals = name.find('=');
            if (equals != std::string::npos) {
                value = name.substr(equals + 1);
                name = name.substr(0, equals);
                hasValue = true;
            }
        }
        bool takesValue =
            name == "--port" || name == "--mac" || name == "--quiet" || name == "--timeout" || name == "--watch";
        if (!takesValue && hasValue) {
            *error = "option " + Shown(name) + " takes no value";
            return false;
        }
        if (takesValue && !hasValue) {
            if (i + 1 >= args.size()) {
                *error = "option " + name + " needs a value";
                return false;
            }
            value = args[++i];
        }

        if (name == "--help" || name == "-h") {
            options->help = true;
        } else if (name == "--version") {
            options->version = true;
        } else if (name == "--json") {
            options->json = true;
        } else if (name == "--csv") {
            options->csv = true;
        } else if (name == "--verbose" || name == "-v") {
            options->verbose = true;
        } else if (name == "--port") {
            if (!ParsePort(value, &options->port)) {
                *error = "invalid port '" + Shown(value) + "': expected a number from 1 to 65535";
                return false;
            }
        } else if (name == "--mac") {
            if (!ParseMac(value, &options->macText, error))
                return false;
        } else if (name == "--quiet") {
            if (!ParseSecondsOption(name, value, &options->quietSeconds, error))
                return false;
        } else if (name == "--timeout") {
            if (!ParseSecondsOption(name, value, &options->timeoutSeconds, error))
                return false;
        } else if (name == "--watch") {
            if (!ParseSecondsOption(name, value, &options->watchSeconds, error))
                return false;
            if (options->watchSeconds < MinWatchSeconds) {
                *error = "invalid watch interval '" + Shown(value) + "': at least " + SecondsText(MinWatchSeconds) + " second";
                return false;
            }
        } else if (!name.empty() && name[0] == '-') {
            *error = "unknown option '" + Shown(name) + "'";
            return false;
        } else {
            *error = "unexpected argument '" + Shown(name) + "'";
            return false;
        }
    }
    if (options->json && options->csv) {
        *error = "options --json and --csv exclude each other";
        return false;
    }
    if (options->csv && options->watchSeconds > 0) {
        *error = "option --csv is for a single search, not for --watch";
        return false;
    }
    return true;
}

}  // namespace discover
