#include <CLI/CLI.hpp>

#include "agent.h"

namespace agent {

bool ParseBroker(const std::string &text, BrokerAddress *broker, std::string *error)
{
    // The topic base is --topic's: no path after the address.
    if (discover::ParseBroker(text, broker, nullptr, error))
        return true;
    *error = "--broker: " + *error;
    return false;
}

bool ValidSite(const std::string &site, std::string *error)
{
    if (site.empty() || site.find_first_of("+#/") != std::string::npos ||
        site.find('\0') != std::string::npos) {
        *error = "--site names one level of a topic: not empty, and none of '+', '#', '/'";
        return false;
    }
    return true;
}

namespace {

void Describe(CLI::App *app, AgentOptions *o, std::string *broker)
{
    app->set_help_flag();
    app->add_flag("-h,--help", o->help);
    app->add_flag("--version", o->version);
    // A line the agent does not know is refused, not skipped: a
    // "password = ..." there would otherwise sit unnoticed in a conffile.
    app->allow_config_extras(CLI::config_extras_mode::error);
    app->set_config("--config", "", "read options from FILE: NAME = VALUE lines, the long options' names");
    app->add_option("--broker", *broker);
    app->add_option("--site", o->site);
    app->add_option("--topic", o->topic);
    app->add_option("--interval", o->intervalSeconds)->check(CLI::Range(1.0, 86400.0));
    app->add_option("--forget-after", o->forgetAfterSeconds)->check(CLI::Range(0.0, 1e9));
    app->add_option("--username", o->username);
    app->add_option("--password-file", o->passwordFile);
    app->add_option("--cafile", o->cafile);
    app->add_option("--cert", o->cert);
    app->add_option("--key", o->key);
    app->add_option("--keepalive", o->keepAliveSeconds)->check(CLI::Range(5u, 3600u));
    app->add_option("--queue", o->queueSize)->check(CLI::Range(1u, 10000000u));
    app->add_option("--port", o->watch.port)->check(CLI::Range(1024, 65535));
    app->add_option("--quiet", o->watch.quietSeconds)->check(CLI::Range(0.1, 3600.0));
    app->add_option("--timeout", o->watch.timeoutSeconds)->check(CLI::Range(0.1, discover::MaxTimeoutSeconds));
    // One name an occurrence, repeatable; a config file gives a line each.
    for (auto option : {app->add_option("--adapter", o->watch.adapters.only),
                        app->add_option("--exclude", o->watch.adapters.excluded)})
        option->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace

bool ParseAgentArguments(const std::vector<std::string> &args, const char *environmentPassword,
                         const std::string &defaultSite, AgentOptions *options, std::string *error)
{
    AgentOptions o;
    std::string broker;
    CLI::App app;
    Describe(&app, &o, &broker);
    std::vector<std::string> reversed(args.rbegin(), args.rend());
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
    if (app.count("--site") == 0)
        o.site = defaultSite;
    if (!ValidSite(o.site, error))
        return false;
    if (o.topic.empty() || o.topic.find_first_of("+#") != std::string::npos || o.topic.front() == '/' ||
        o.topic.back() == '/') {
        *error = "--topic: not empty, no '+' or '#', no '/' at either end";
        return false;
    }
    if (o.cert.empty() != o.key.empty()) {
        *error = "--cert and --key go together";
        return false;
    }
    if ((!o.cafile.empty() || !o.cert.empty()) && !o.broker.tls) {
        *error = "--cafile, --cert and --key need an mqtts:// broker";
        return false;
    }
    if (!discover::ReadBrokerPassword(o.passwordFile, environmentPassword, &o.password, error))
        return false;
    if (!o.password.empty() && o.username.empty()) {
        *error = "a password needs --username";
        return false;
    }
    o.watch.watchSeconds = o.intervalSeconds;
    *options = o;
    return true;
}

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
           "  --port PORT          the watch's local port (default: 10001)\n"
           "  --quiet SECONDS      a search ends after this long without a report (default: 1)\n"
           "  --timeout SECONDS    the longest search (default: 120)\n"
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
           "publishing the offline status first.\n";
}

}  // namespace agent
