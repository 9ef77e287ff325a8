/*
 * Turns the argument list into an Options. CLI11 splits the arguments, while the code here checks
 * the values and words the messages. ParseArguments resets the Options, has DescribeOptions bind
 * each option to its field, runs the parser, and then looks at leftover arguments and at options
 * that do not go together. A value that is refused leaves its message in a string shared between
 * DescribeOptions and ParseArguments, and an exception ends the parse.
 */
#include "options.h"

#include "command_line.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <CLI/CLI.hpp>

#include "broker.h"
#include "mac.h"
#include "text.h"

namespace discover {

namespace {

// Arguments can hold any bytes, so whatever a message quotes from the user passes through here
// first.
std::string Shown(const std::string &bytes) { return TerminalText(DecodeText(bytes)); }

bool ParsePort(const std::string &text, uint16_t *port)
{
    // At most five digits keep value at 99999 or less, so the sum below cannot overflow. Leading
    // zeros count towards the length: "00080" is port 80, "000080" is refused.
    if (text.empty() || text.size() > 5)
        return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    // After this check the cast to 16 bits loses nothing. Port 0 is refused as well; port is
    // written only on success.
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
    // Refuses an empty text, a lone "." and "1.2.3". What is left is a form that strtod reads to
    // its end, so no end pointer is needed.
    if (digits == 0 || points > 1)
        return false;
    *seconds = std::strtod(text.c_str(), nullptr);
    return true;
}

// A --quiet, --timeout or --watch value: plain decimal seconds, at most a
// day.
bool ParseSecondsOption(const std::string &name, const std::string &value, double *seconds, std::string *error)
{
    // Any name other than the two tested is called a timeout, so a new option of seconds needs its
    // own case here.
    const std::string what = name == "--quiet" ? "quiet period" : name == "--watch" ? "watch interval" : "timeout";
    const std::string shown = Shown(value);
    // ParseSeconds would refuse the minus sign too, but only as something that is not a number;
    // testing first gives the clearer message.
    if (!value.empty() && value[0] == '-') {
        *error = "invalid " + what + " '" + shown + "': it must not be negative";
        return false;
    }
    if (!ParseSeconds(value, seconds)) {
        *error = "invalid " + what + " '" + shown + "': expected a number of seconds, such as 3 or 0.5";
        return false;
    }
    // Also catches a row of digits too long for a double, which strtod turns into infinity. Zero
    // passes: it has a meaning for --quiet, and --watch adds its own minimum.
    if (*seconds > MaxTimeoutSeconds) {
        *error = "invalid " + what + " '" + shown + "': at most 86400 seconds";
        return false;
    }
    return true;
}

}  // namespace

// %g drops trailing zeros and keeps six significant digits: 120.0 gives "120", 0.5 gives "0.5" and
// 1234.567 gives "1234.57".
std::string SecondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// macText counts only when the result is true: it is already written when the all-zero address is
// refused.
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
    // Compared after MacText has brought the address to one form, so a single test covers every
    // accepted spelling of zero.
    if (*macText == "000000000000") {
        *error = head + "00:00:00:00:00:00 is no device's address; to search for every device, give no MAC address";
        return false;
    }
    return true;
}

// The callbacks keep the pointers options and refusal, so both must stay alive until the parse is
// over. Nothing is read from the arguments here; the callbacks run during app.parse.
void DescribeOptions(CLI::App *app, Options *options, std::string *refusal)
{
    // Each value is checked as it comes, so that a repeated option is
    // checked every time and the last one counts.
    auto value = [app, refusal](const char *name, const char *shown, const std::string &help,
                                std::function<bool(const std::string &, std::string *)> take) {
        app->add_option_function<std::string>(
               name,
               [refusal, take](const std::string &text) {
                   // The message stays in refusal, where ParseArguments picks it up; the exception
                   // serves to stop the parse. trigger_on_parse below runs this callback at each
                   // occurrence rather than once at the end.
                   if (!take(text, refusal))
                       throw CLI::ValidationError(*refusal);
               },
               help)
            ->option_text(shown)
            ->trigger_on_parse();
    };
    // Flags write straight to their target. disable_flag_override makes the parser refuse a form
    // such as --json=false, which MismatchText then words.
    auto flag = [app](const char *name, bool *target, const char *help, const char *shortName = nullptr) {
        app->add_flag(shortName != nullptr ? std::string(shortName) + "," + name : std::string(name), *target, help)
            ->disable_flag_override();
    };
    value("--port", "N",
          "local UDP port to send from and receive on, 1-65535\n"
          "(default 10001); the devices reply to it",
          [options](const std::string &text, std::string *error) {
              if (ParsePort(text, &options->port))
                  return true;
              *error = "invalid port '" + Shown(text) + "': expected a number from 1 to 65535";
              return false;
          });
    value("--mac", "MAC",
          "ask only for the device with this MAC address: 12\n"
          "hexadecimal digits, or six pairs separated by ':' or '-'\n"
          "(the all-zero address names no device and is refused)",
          [options](const std::string &text, std::string *error) { return ParseMac(text, &options->macText, error); });
    value("--quiet", "SECONDS",
          "the search is complete once no reply has come for this\n"
          "long, counted from the request and then from the latest\n"
          "reply (default " + SecondsText(DefaultQuietSeconds) + "); 0: no quiet rule, a fixed wait of\n"
          "the whole --timeout, complete if its last " + SecondsText(DefaultQuietSeconds) + " s\n"
          "brought no reply",
          [options](const std::string &text, std::string *error) {
              return ParseSecondsOption("--quiet", text, &options->quietSeconds, error);
          });
    value("--timeout", "SECONDS", "the longest search (default 120)",
          [options](const std::string &text, std::string *error) {
              return ParseSecondsOption("--timeout", text, &options->timeoutSeconds, error);
          });
    value("--watch", "SECONDS",
          "search again and again, one search every SECONDS (at\n"
          "least 1), until interrupted, and print a line when a\n"
          "device appears, changes or leaves (see Watching)",
          [options](const std::string &text, std::string *error) {
              // The general check comes first, then the minimum: 0.5 passes the first and fails
              // the second. As 0 is refused too, a watchSeconds of 0 after a successful parse
              // means that --watch was not given.
              if (!ParseSecondsOption("--watch", text, &options->watchSeconds, error))
                  return false;
              if (options->watchSeconds >= MinWatchSeconds)
                  return true;
              *error = "invalid watch interval '" + Shown(text) + "': at least " + SecondsText(MinWatchSeconds) +
                       " second";
              return false;
          });
    flag("--json", &options->json,
         "print {\"complete\": ..., \"elapsed_ms\": ..., \"devices\":\n"
         "[...]} instead of a table; with --watch one JSON\n"
         "object per line");
    flag("--csv", &options->csv,
         "print the devices as CSV (RFC 4180): a header row of\n"
         "the JSON's field names, then one row per device");
    flag("--verbose", &options->verbose,
         "list on standard error the adapters and addresses\n"
         "searched; JSON adds them as \"adapters\"",
         "-v");
    // Repeatable: each occurrence adds a name.
    auto adapterNames = [value](const char *name, const char *help, std::vector<std::string> *names) {
        // Appends where the other options overwrite: "--adapter a --adapter b" leaves both names,
        // in that order. Whether such an adapter exists is not checked here; main does that with
        // CheckAdapterChoice.
        value(name, "NAME", help, [names](const std::string &text, std::string *) {
            names->push_back(text);
            return true;
        });
    };
    adapterNames("--adapter",
                 "report only the devices on this adapter's subnets\n"
                 "(repeatable); the requests still go out from every\n"
                 "adapter, as the library sends them (see Adapters)",
                 &options->adapters.only);
    adapterNames("--exclude",
                 "leave out the devices on this adapter's subnets\n"
                 "(repeatable), e.g. an uplink; as --adapter",
                 &options->adapters.excluded);
    value("--fleet", "URL",
          "read the fleet from an MQTT broker instead of searching:\n"
          "mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS), with\n"
          "/BASE for a topic base other than varnholt (see Fleet)",
          [options](const std::string &text, std::string *error) {
              // The address is parsed here only to refuse a bad one early. The parts are dropped
              // and the text itself is kept in options->fleet.
              BrokerAddress broker;
              std::string base, reason;
              if (ParseBroker(text, &broker, &base, &reason)) {
                  options->fleet = text;
                  return true;
              }
              *error = "invalid broker '" + Shown(text) + "': " + reason;
              return false;
          });
    // Takes the field as a pointer to member, so one callback serves all the plain texts. Nothing
    // is checked: an empty value is accepted and later counts as not given, since ParseArguments
    // tests these fields with empty().
    auto text = [options, value](const char *name, const char *shown, const char *help, std::string Options::*target) {
        value(name, shown, help, [options, target](const std::string &given, std::string *) {
            options->*target = given;
            return true;
        });
    };
    text("--username", "NAME", "--fleet: the broker's login", &Options::username);
    text("--password-file", "FILE",
         "--fleet: the login's password, the file's first line;\n"
         "else VARNHOLT_MQTT_PASSWORD (never an argument)",
         &Options::passwordFile);
    text("--cafile", "FILE", "--fleet: the CA of the broker's certificate (mqtts)", &Options::cafile);
    text("--cert", "FILE", "--fleet: a client certificate (mqtts), with --key", &Options::cert);
    text("--key", "FILE", "--fleet: the client certificate's key", &Options::key);
    // An ordinary flag, so parsing goes on after it: "--help --port x" is still refused for the
    // port, and main prints the help only after a successful parse.
    flag("--help", &options->help, "print this text", "-h");
    flag("--version", &options->version, "print the program's name and version");
}

namespace {

// The message of a refusal that the parser itself makes: a missing value
// ("--port: 1 required TEXT missing"), a value given to a flag ("json was
// given a disallowed flag override").
std::string MismatchText(const std::string &what)
{
    // The wording belongs to CLI11 and has to match it exactly. With the ending cut off, "json was
    // given a disallowed flag override" becomes "option --json takes no value"; should the wording
    // differ, the text falls through to the other message.
    const std::string flagValue = " was given a disallowed flag override";
    if (what.size() > flagValue.size() && what.compare(what.size() - flagValue.size(), flagValue.size(), flagValue) == 0)
        return "option --" + Shown(what.substr(0, what.size() - flagValue.size())) + " takes no value";
    // Keeps what stands before the colon: "--port: 1 required TEXT missing" becomes "option --port
    // needs a value". Without a colon the whole text is used.
    return "option " + Shown(what.substr(0, what.find(':'))) + " needs a value";
}

}  // namespace

// The order of the checks decides which message comes out when several things are wrong: bad
// values first, then unknown arguments, then options that exclude or need each other. Only one
// message is given.
bool ParseArguments(const std::vector<std::string> &args, Options *options, std::string *error)
{
    *options = Options();
    CLI::App app;
    app.set_help_flag();  // -h and --help are the tool's own flag
    // Unknown options and arguments are the tool's to name.
    app.allow_extras();
    std::string refusal;
    DescribeOptions(&app, options, &refusal);
    // This overload of parse takes the arguments last first, as it removes them from the back of
    // the vector.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ArgumentMismatch &mismatch) {
        *error = MismatchText(mismatch.what());
        return false;
    } catch (const CLI::Error &failure) {
        *error = refusal.empty() ? Shown(failure.what()) : refusal;
        return false;
    }
    const std::vector<std::string> extra = app.remaining();
    if (!extra.empty()) {
        const std::string &first = extra.front();
        // The value is cut from a long option, so "--foo=1" is reported as '--foo'; an option with
        // a single dash is shown whole.
        if (!first.empty() && first[0] == '-')
            *error = "unknown option '" + Shown(first.compare(0, 2, "--") == 0 ? first.substr(0, first.find('=')) : first) + "'";
        else
            *error = "unexpected argument '" + Shown(first) + "'";
        return false;
    }
    if (options->json && options->csv) {
        *error = "options --json and --csv exclude each other";
        return false;
    }
    // Covers the TLS files as well as the login, since all five have a use only with a broker.
    const bool login = !options->username.empty() || !options->passwordFile.empty() || !options->cafile.empty() ||
                       !options->cert.empty() || !options->key.empty();
    if (!options->fleet.empty() && options->adapters.Any()) {
        *error = "options --adapter and --exclude are for searches, not --fleet";
        return false;
    }
    if (options->fleet.empty() && login) {
        *error = "options --username, --password-file, --cafile, --cert and --key are for --fleet";
        return false;
    }
    if (!options->fleet.empty() && !options->macText.empty()) {
        *error = "option --mac is for a search of the network, not for --fleet";
        return false;
    }
    // Differs only when exactly one of the two is given; both or neither pass.
    if (options->cert.empty() != options->key.empty()) {
        *error = "options --cert and --key go together";
        return false;
    }
    if (options->csv && options->watchSeconds > 0) {
        *error = "option --csv is for a single search, not for --watch";
        return false;
    }
    return true;
}

}  // namespace discover
