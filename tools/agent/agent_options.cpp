/*
 * Turns the command line, an optional config file and the environment's password into one checked
 * AgentOptions, and supplies the help text. ParseAgentArguments describes the options to CLI11,
 * checks the config file's lines itself, lets CLI11 parse, and then applies the rules that span
 * several options. The order matters: the file is checked before CLI11 reads it, the broker's
 * address is parsed before the TLS options are judged, and the password is read before the login
 * is. Everything is gathered in a local copy that reaches the caller only on success; a refusal
 * leaves one message in *error.
 */
#include <CLI/CLI.hpp>

#include <cmath>
#include <fstream>
#include <set>

#include "agent.h"
#include "metrics.h"
#include "text.h"

namespace agent {

bool ParseBroker(const std::string &text, BrokerAddress *broker, std::string *error)
{
    // The topic base is --topic's: no path after the address.
    if (discover::ParseBroker(text, broker, nullptr, error))
        return true;
    *error = "--broker: " + *error;
    return false;
}

// A broker ends the connection of a client whose topic is not UTF-8, so
// such a name would fail every publish; controls are refused too, since
// readers show the name and the metrics carry it as a label.
static bool TopicCharacters(const std::string &text)
{
    // Read as unsigned, the bytes of a multi-byte UTF-8 character are 0x80 and up; as a signed
    // char they would be negative and fail the test against 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return false;
    return DecodeText(text) == text;
}

bool ValidSite(const std::string &site, std::string *error)
{
    // '+' and '#' are MQTT's wildcards, which a published topic may not contain, and '/' separates
    // levels: "lab/2" would put the site's topics one level deeper than <base>/<site>/status.
    if (site.empty() || site.find_first_of("+#/") != std::string::npos || !TopicCharacters(site)) {
        *error = "--site names one level of a topic: not empty, UTF-8 without controls, and none of '+', "
                 "'#', '/'";
        return false;
    }
    return true;
}

namespace {

// A number option's check: finite and within [low, high] ("nan" compares
// false with every bound, so a plain range lets it through).
CLI::Validator Finite(double low, double high)
{
    // CLI11 takes an empty string from a validator as acceptance and other text as the refusal's
    // reason. The conversion here is only for the check; CLI11 converts the text again for the
    // field itself.
    return CLI::Validator(
        [low, high](std::string &text) {
            double value = 0;
            if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value < low || value > high)
                return "a number from " + CLI::detail::to_string(low) + " to " + CLI::detail::to_string(high) +
                       " is needed";
            return std::string();
        },
        "");
}

// The UTF-8 byte-order mark. Callers compare a text's first three bytes with it; compare() clips
// to the text's length, so a shorter text is merely unequal.
const char Bom[] = "\xEF\xBB\xBF";

// Tells whether an unknown key looks enough like an option's name to be shown in a message. Other
// text may be a misplaced value, so CheckConfigLines describes it without repeating it.
bool OptionName(const std::string &text)
{
    return !text.empty() && text.size() <= 40 &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

// Blanks here include '\r', so that a file with CRLF line ends reads like one with LF: getline
// leaves the '\r' at the end of the line.
std::string Trim(const std::string &text)
{
    const std::string::size_type first = text.find_first_not_of(" \t\r");
    // A text of blanks alone must end here, since substr with npos as its start throws.
    if (first == std::string::npos)
        return std::string();
    // For "  a b\r", first is 2 and the last non-blank is at 4, so 4 - 2 + 1 = 3 characters are
    // kept: "a b".
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The config file's lines, checked before the parser reads them, so that
// a refusal names its line and key and never repeats a value: NAME =
// VALUE, NAME one of the agent's options, VALUE not empty and without a
// blank unless quoted.
bool CheckConfigLines(const std::string &path, const std::set<std::string> &names, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return true;  // the parser says that it cannot be read
    std::string line;
    // The number advances in the loop's header, so blank lines and comments, left by continue, are
    // counted too and a message names the line an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string at = "--config " + path + ", line " + std::to_string(number) + ": ";
        // Unchecked, the mark would stick to the first key, and a line that looks right in an
        // editor would be refused as not being NAME = VALUE.
        if (number == 1 && line.compare(0, 3, Bom) == 0) {
            *error = at + "the file starts with a UTF-8 byte-order mark; save it without one";
            return false;
        }
        if (line.find('\0') != std::string::npos) {
            *error = at + "a NUL byte";
            return false;
        }
        const std::string text = Trim(line);
        // A '#' starts a comment only at the head of a line. In "interval = 30 # slow" it belongs
        // to the value, which is then refused for its blanks.
        if (text.empty() || text[0] == '#')
            continue;
        const std::string::size_type equals = text.find('=');
        // Without a '=', equals is npos and the whole line becomes the key: "interval" alone is a
        // known name and is refused below for its missing value.
        const std::string key = Trim(text.substr(0, equals));
        const bool known = names.count(key) != 0;
        // A key is repeated only if it has a name's shape and a '=' follows. A bare word on a
        // line, perhaps a password, gets the general message.
        if (!known) {
            *error = at + (OptionName(key) && equals != std::string::npos ? key + " is not an option of the agent"
                                                                           : "not a NAME = VALUE line");
            return false;
        }
        // The split is at the first '=', so a value may contain more of them.
        const std::string value = equals == std::string::npos ? std::string() : Trim(text.substr(equals + 1));
        if (value.empty()) {
            *error = at + key + " has no value (" + key + " = VALUE)";
            return false;
        }
        // The length test keeps a single quote character from counting as both the opening and the
        // closing one. The quotes stay in place here, as this check changes nothing that the
        // parser reads.
        const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                            value.back() == value.front();
        if (!quoted && value.find_first_of(" \t") != std::string::npos) {
            *error = at + key + ": the value has a blank in it; quote it if the blank belongs to it";
            return false;
        }
    }
    return true;
}

// The --config FILE of the command line, empty without one.
std::string ConfigPath(const std::vector<std::string> &args)
{
    // Finds the file before CLI11 has parsed anything, in both spellings, "--config FILE" and
    // "--config=FILE" (9 characters before the path). The last one wins; a final "--config"
    // without a file is left for the parser to refuse.
    std::string path;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config" && i + 1 < args.size())
            path = args[i + 1];
        else if (args[i].compare(0, 9, "--config=") == 0)
            path = args[i].substr(9);
    }
    return path;
}

// The password as read from a file: one line, not empty, no NUL, no
// byte-order mark (which would silently become part of it).
bool CheckPassword(const AgentOptions &o, std::string *error)
{
    // A password from the environment, or none at all, is not held to the file's rules.
    if (o.passwordFile.empty())
        return true;
    const std::string at = "--password-file " + o.passwordFile + ": ";
    if (o.password.empty()) {
        *error = at + "its first line is empty: the password stands alone on the first line";
        return false;
    }
    if (o.password.find('\0') != std::string::npos) {
        *error = at + "the password has a NUL byte in it";
        return false;
    }
    if (o.password.compare(0, 3, Bom) == 0) {
        *error = at + "the file starts with a UTF-8 byte-order mark; save it without one";
        return false;
    }
    return true;
}

// Binds each option to a field of *o or to *broker, which CLI11 fills during parse, so both must
// live as long as the app is used. A field whose option is absent keeps its default from
// AgentOptions. No option is marked as required, so that --help and --version work alone.
void Describe(CLI::App *app, AgentOptions *o, std::string *broker)
{
    // Removes CLI11's own help flag, which would end the parse with an exception; the flag added
    // next just sets a field for the caller.
    app->set_help_flag();
    app->add_flag("-h,--help", o->help);
    app->add_flag("--version", o->version);
    // A line the agent does not know is refused, not skipped: a
    // "password = ..." there would otherwise sit unnoticed in a conffile.
    app->allow_config_extras(CLI::config_extras_mode::error);
    // The empty default name means that no file is read unless --config is given. A value on the
    // command line wins over the file's.
    app->set_config("--config", "", "read options from FILE: NAME = VALUE lines, the long options' names");
    app->add_option("--broker", *broker);
    app->add_option("--site", o->site);
    app->add_option("--topic", o->topic);
    app->add_option("--interval", o->intervalSeconds)->check(Finite(1.0, 86400.0));
    app->add_option("--forget-after", o->forgetAfterSeconds)->check(Finite(0.0, 1e9));
    app->add_option("--username", o->username);
    app->add_option("--password-file", o->passwordFile);
    app->add_option("--cafile", o->cafile);
    app->add_option("--cert", o->cert);
    app->add_option("--key", o->key);
    app->add_option("--keepalive", o->keepAliveSeconds)->check(CLI::Range(5u, 3600u));
    app->add_option("--queue", o->queueSize)->check(CLI::Range(1u, 10000000u));
    app->add_option("--max-devices", o->maxDevices)->check(CLI::Range(1u, 1000000u));
    app->add_option("--port", o->watch.port)->check(CLI::Range(1024, 65535));
    app->add_option("--quiet", o->watch.quietSeconds)->check(Finite(0.1, 3600.0));
    app->add_option("--timeout", o->watch.timeoutSeconds)->check(Finite(0.1, discover::MaxTimeoutSeconds));
    app->add_option("--metrics", o->metrics);
    // One name an occurrence, repeatable; a config file gives a line each.
    for (auto option : {app->add_option("--adapter", o->watch.adapters.only),
                        app->add_option("--exclude", o->watch.adapters.excluded)})
        option->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace

// *options is written only when true is returned. With help or version set the remaining checks
// have been skipped, so a caller must look at those two before using any other field.
bool ParseAgentArguments(const std::vector<std::string> &args, const char *environmentPassword,
                         const std::string &defaultSite, AgentOptions *options, std::string *error)
{
    AgentOptions o;
    std::string broker;
    CLI::App app;
    Describe(&app, &o, &broker);
    const std::string config = ConfigPath(args);
    if (!config.empty()) {
        std::set<std::string> names;
        // The names come from the parser itself, so an option added in Describe is accepted in the
        // config file too. The three left out belong to the command line alone; a config file
        // cannot name another.
        for (const CLI::Option *option : app.get_options())
            for (const std::string &name : option->get_lnames())
                if (name != "config" && name != "help" && name != "version")
                    names.insert(name);
        if (!CheckConfigLines(config, names, error))
            return false;
    }
    // CLI11's parse of a vector takes its arguments from the back: {"--site", "a"} has to be
    // passed as {"a", "--site"}.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // ExtrasError and ConfigError derive from CLI::Error, so their handlers must stay ahead of its
    // own, or its what() text would be used for them as well.
    try {
        app.parse(reversed);
    } catch (const CLI::ExtrasError &) {
        // Its message lists the unknown arguments, which may hold a secret.
        *error = "an argument that is not an option of the agent (see --help)";
        return false;
    } catch (const CLI::ConfigError &) {
        *error = "the config file has a line that is not an option of the agent, or cannot be read";
        return false;
    } catch (const CLI::Error &failure) {
        *error = failure.what();
        return false;
    }
    if (o.help || o.version) {
        *options = o;
        return true;
    }
    if (broker.empty()) {
        *error = "--broker is needed (mqtt://HOST[:PORT] or mqtts://HOST[:PORT])";
        return false;
    }
    if (!ParseBroker(broker, &o.broker, error))
        return false;
    // Counting, rather than testing for an empty string, lets a site given as "" be refused
    // instead of silently replaced. The default passes through ValidSite as well: a host name that
    // could not be read arrives empty and is refused there.
    if (app.count("--site") == 0)
        o.site = defaultSite;
    if (!ValidSite(o.site, error))
        return false;
    // Unlike the site, the base may span several levels ("plant/varnholt"), but a '/' at an end
    // would add an empty level. The test for empty comes first because front() and back() need a
    // character.
    if (o.topic.empty() || o.topic.find_first_of("+#") != std::string::npos || o.topic.front() == '/' ||
        o.topic.back() == '/' || !TopicCharacters(o.topic)) {
        *error = "--topic: not empty, UTF-8 without controls, no '+' or '#', no '/' at either end";
        return false;
    }
    // True when exactly one of the two is given.
    if (o.cert.empty() != o.key.empty()) {
        *error = "--cert and --key go together";
        return false;
    }
    // The key needs no test of its own, since the check above has made sure that it comes with a
    // certificate.
    if ((!o.cafile.empty() || !o.cert.empty()) && !o.broker.tls) {
        *error = "--cafile, --cert and --key need an mqtts:// broker";
        return false;
    }
    if (!discover::ReadBrokerPassword(o.passwordFile, environmentPassword, &o.password, error) ||
        !CheckPassword(o, error))
        return false;
    // Possible only once the password is read: VARNHOLT_MQTT_PASSWORD set without --username is
    // refused too. A username without a password passes.
    if (!o.password.empty() && o.username.empty()) {
        *error = "a password needs --username";
        return false;
    }
    // Counted for the same reason as --site: an empty address given explicitly is checked, not
    // taken to mean no metrics.
    if (app.count("--metrics") != 0 && !ValidMetricsAddress(o.metrics, error))
        return false;
    o.watch.watchSeconds = o.intervalSeconds;
    *options = o;
    return true;
}

// Apart from the one for --quiet, the defaults are literal text and must be changed together with
// the constants they repeat: 604800 is DefaultForgetAfterSeconds (7 * 86400), and the closing
// lines repeat ExitTakenOver and TakeoverLimit.
std::string AgentUsage()
{
    return "Usage: varnholt-agent --broker mqtt[s]://HOST[:PORT] [OPTIONS]\n"
           "Watches the devices on this machine's networks and publishes them to an MQTT\n"
           "broker: a retained record per device, a retained status of the site (set\n"
           "offline by the broker's last will when the agent dies), and the watch's events.\n"
           "\n"
           "Options:\n"
           "  --broker URL         mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883, TLS)\n"
           "  --site NAME          the site's name, one topic level (default: the host name)\n"
           "  --topic BASE         the topics' base (default: varnholt)\n"
           "  --interval SECONDS   between the starts of searches (default: 30)\n"
           "  --forget-after SECONDS\n"
           "                       delete the record of a device gone this long (default:\n"
           "                       604800, a week; 0: never)\n"
           "  --username NAME      the broker's login\n"
           "  --password-file FILE its password, the file's first line; else the\n"
           "                       environment's VARNHOLT_MQTT_PASSWORD (never an argument)\n"
           "  --cafile FILE        the CA that signed the broker's certificate (mqtts)\n"
           "  --cert FILE, --key FILE\n"
           "                       the agent's client certificate and key (mqtts)\n"
           "  --keepalive SECONDS  MQTT keep-alive (default: 30); the broker declares the\n"
           "                       site offline about 1.5 times this after the agent dies\n"
           "  --queue N            events kept while the broker is away (default: 10000);\n"
           "                       the oldest beyond are dropped and counted\n"
           "  --max-devices N      records of this site at most (default: 4096); new devices\n"
           "                       beyond are counted and said, not published\n"
           "  --port PORT          the watch's local port (default: 10001)\n"
           "  --quiet SECONDS      a search ends after this long without a report (default: " +
           discover::SecondsText(discover::DefaultQuietSeconds) + ")\n"
           "  --timeout SECONDS    the longest search (default: 120)\n"
           "  --metrics HOST:PORT  serve Prometheus metrics at http://HOST:PORT/metrics\n"
           "                       (HOST an IP address; default: none)\n"
           "  --adapter NAME       publish only the devices on this adapter's subnets\n"
           "                       (repeatable; the devices' stated addresses decide)\n"
           "  --exclude NAME       leave out the devices on this adapter's subnets, e.g.\n"
           "                       the uplink to the broker (repeatable); the requests\n"
           "                       still go out from every adapter\n"
           "  --config FILE        read the options from FILE: NAME = VALUE lines\n"
           "  -h, --help           show this help\n"
           "  --version            show the version\n"
           "\n"
           "Standard output carries the events as JSON lines, as they are published;\n"
           "standard error the agent's messages. The agent ends with SIGINT or SIGTERM,\n"
           "publishing the offline status first, and with status 4 when another agent\n"
           "took this site's session over three times.\n";
}

}  // namespace agent
