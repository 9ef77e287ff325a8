// The text of --help, which is also the source of the manual page
// (cmake/manpage.py): the synopsis, then each option as the command-line
// library holds it (command_line.h), then the rules the options share.
#include <CLI/CLI.hpp>

#include "command_line.h"
#include "options.h"

namespace discover {

namespace {

const char Synopsis[] =
    "Usage: varnholt-discover [--port N] [--mac AABBCCDDEEFF] [--quiet SECONDS]\n"
    "                         [--timeout SECONDS] [--watch SECONDS]\n"
    "                         [--json | --csv] [--verbose]\n"
    "                         [--adapter NAME]... [--exclude NAME]...\n"
    "       varnholt-discover --fleet URL [--username NAME] [--password-file FILE]\n"
    "                         [--cafile FILE] [--cert FILE --key FILE]\n"
    "                         [--watch SECONDS] [--json | --csv]\n";

// Stands between the synopsis and the option list. It ends with its own newline, and make_help
// adds another for the blank line before the options.
const char Description[] =
    "Finds the devices on the local network: broadcasts a discovery request to\n"
    "UDP port 10000 from every network adapter, collects the replies until the\n"
    "search is complete and prints each device once. The library\n"
    "acknowledges every reply it reports, to the address and port the reply\n"
    "came from.\n";

const char Rules[] =
    "SECONDS is a decimal number such as 0.5, at most 86400. With --mac the same\n"
    "rule holds: the search ends a quiet period after the device's last reply,\n"
    "or after the request when it does not answer.\n"
    "\n"
    "Replies to the three copies of a request are folded into one line per MAC\n"
    "address (devices without one: per stated IP address and name), with the\n"
    "number of replies; the lines are sorted by IP address. A device's text is\n"
    "UTF-8 when its bytes are valid UTF-8, else ISO 8859-1, one character per\n"
    "byte. JSON and CSV carry the characters; the table and the watch lines\n"
    "show them, but write controls as \\xNN, bidirectional controls as\n"
    "\\u{NNNN}, and \\ and \" as \\\\ and \\\"; the table cuts a text longer than\n"
    "40 characters, ending it with an ellipsis.\n"
    "JSON gives each device's replies and the time of its first reply after the\n"
    "request (first_report_ms), and the search's duration (elapsed_ms).\n"
    "\n"
    "How long a search takes: each device answers every copy of the request,\n"
    "and the library takes one waiting reply per adapter about every 120 ms, so\n"
    "N devices take about 3N / adapters x 120 ms, plus the quiet period (200\n"
    "devices on two adapters: about 37 s). When the search reaches --timeout\n"
    "without a quiet period, the tool says on standard error that the list\n"
    "may be incomplete, and JSON has \"complete\": false. Ctrl-C ends the\n"
    "search early, prints what was found (\"complete\": false), says so on\n"
    "standard error and exits with 130.\n"
    "\n"
    "Replies wait in a receive queue per adapter until the library takes them;\n"
    "replies beyond what the queue holds are lost. The queue holds about 960\n"
    "datagrams, what the library drains within the default --timeout; Linux\n"
    "grants it only where net.core.rmem_max is at least 400000 (sysctl -w\n"
    "net.core.rmem_max=400000). On Linux a search also waits until those\n"
    "queues are empty.\n"
    "\n"
    "Adapters: the library sends its requests from every adapter and reports\n"
    "a device without naming the adapter its reply came in on, so --adapter\n"
    "and --exclude choose by the address that each device states: a device\n"
    "is reported when that address lies in a subnet (address and netmask) of\n"
    "an adapter chosen, and not when it lies only in subnets of adapters left\n"
    "out; a device on no adapter's subnet is reported unless --adapter is\n"
    "given. The requests still go out from every adapter. A NAME that is not\n"
    "an adapter up with an IPv4 address is refused (exit status 2).\n"
    "\n"
    "Watching: with --watch each search ends by the rule above, and the next\n"
    "one starts SECONDS after the start of the one before (at once when that\n"
    "one took longer). At the end of each search the tool prints one line,\n"
    "beginning with the local time (YYYY-MM-DD HH:MM:SS),\n"
    "for each device that answered and was not known (+: in the first\n"
    "search, every device that answers), whose name, IP address, a value or\n"
    "a text differs from what it said before (~, with each changed field's\n"
    "old and new value), and that has not answered two searches in a row (-):\n"
    "  2026-12-25 21:05:09 + 00:1A:2B:3C:5E:10 198.18.2.30 \"Pump\" value6=7\n"
    "    value7=1 text8=\"P-1\" text9=\"Hall\" value16=0   (one line in the output)\n"
    "  2026-12-25 21:05:14 ~ 00:1A:2B:3C:5E:10 198.18.2.31 \"Pump\" ip 198.18.2.30\n"
    "    -> 198.18.2.31\n"
    "  2026-12-25 21:05:24 - 00:1A:2B:3C:5E:10 198.18.2.31 \"Pump\" no answer to 2\n"
    "    searches in a row\n"
    "Texts are quoted, escaped as in the table. With --json every line is\n"
    "one object: {\"time\": \"2026-12-25T20:05:09.250Z\" (RFC 3339, UTC),\n"
    "\"event\": \"appeared\", \"name\": ..., \"mac\": ..., ...,\n"
    "\"value16\": ...}; \"changed\" adds \"changed\": {\"ip\": {\"old\": ..., \"new\":\n"
    "...}, ...}; \"left\" gives the device's fields as last seen. A search cut\n"
    "short by --timeout, or one whose request could not be sent, counts as\n"
    "no miss for the devices it did not find. When a request cannot be sent\n"
    "(an adapter was removed) or the machine's adapters have changed, the tool\n"
    "says so on standard error and opens the network again with the adapters\n"
    "of the moment, so that new ones are searched too; when that fails, it\n"
    "says why, tries again every SECONDS and says when it succeeded. Ctrl-C\n"
    "or SIGTERM ends the watch; a search under way is dropped.\n"
    "\n"
    "Fleet: with --fleet the tool reads the broker that the sites'\n"
    "varnholt-agent programs publish to, instead of the network: the retained\n"
    "BASE/SITE/status and BASE/SITE/devices/MAC, until no record has come for\n"
    "the quiet period (the search's rule); --timeout bounds the connection and\n"
    "the read. The table gives each device's site and whether it is present\n"
    "(\"offline\", \"stale\" or \"unknown\" when its site is not online), then\n"
    "each site's state; JSON adds \"site\" and \"site_state\" to every record\n"
    "and lists the sites' statuses as \"sites\"; CSV begins each row with the\n"
    "site and ends it with site_state. With --watch the tool then prints the\n"
    "sites' events, the sites' changes of state and its own reconnections,\n"
    "as lines under the table or as JSON lines with --json, until\n"
    "interrupted. A record is taken from the broker only when it is a JSON\n"
    "object of a record's types within its size (4096 bytes, a status 16384);\n"
    "any other is skipped with a warning that names its topic. The site and\n"
    "the MAC are always the topic's, and every text is shown by the rule of\n"
    "the table (escaped, cut at 40 characters). Only on Linux (libmosquitto);\n"
    "elsewhere --fleet says that it is not available.\n"
    "\n"
    "Exit status: 0 when the search ran (also when no device answered); 1 when\n"
    "the network could not be used (the port is taken, more adapters or\n"
    "addresses than an instance serves, too few file descriptors: the message\n"
    "names the cause that the system tells) or no adapter but loopback is up; 2\n"
    "for a bad argument; 3 when the output could not be written (for example a\n"
    "full disk); 130 when Ctrl-C ended a single search. A watch ends with 0\n"
    "when it is interrupted; it never gives up on the network, and ends with 3\n"
    "when its output cannot be written (1 when Windows Sockets cannot be\n"
    "started). With --fleet: 1 when the broker cannot be reached within\n"
    "--timeout, refuses the connection or a subscription, or the TLS handshake\n"
    "fails (the cause is said); 2 when the password file or a TLS file cannot\n"
    "be read; 0 when the records were read, also when there were none\n"
    "(standard error says so).\n";

// An option's terms as the page lists them: "-v, --verbose", "--port N".
std::string Terms(const CLI::Option &option)
{
    std::string terms;
    // CLI11 keeps the names without their dashes, so they are put back here: v and verbose become
    // "-v, --verbose". Empty terms mean that no name has been written yet, so an option with only
    // a long name starts with "--" and no comma.
    for (const std::string &name : option.get_snames())
        terms += (terms.empty() ? "-" : ", -") + name;
    for (const std::string &name : option.get_lnames())
        terms += (terms.empty() ? "--" : ", --") + name;
    // The option text is the placeholder for the value, the N of "--port N". Without one nothing
    // is added, not even the space, which would otherwise count towards the column width.
    if (!option.get_option_text().empty())
        terms += " " + option.get_option_text();
    return terms;
}

// The options in two columns: the terms in the first 18 characters (one
// space at the least), the description from the 21st, its lines as written.
class HelpLayout : public CLI::Formatter {
  public:
    // Builds the whole page instead of adjusting parts of CLI11's own layout, so the name and the
    // mode that the library passes in are not used. The options are listed in the order in which
    // the app holds them, so the order of registration is the order on the page.
    std::string make_help(const CLI::App *app, std::string, CLI::AppFormatMode) const override
    {
        const size_t column = 20;
        std::string out = std::string(Synopsis) + "\n" + Description + "\n";
        for (const CLI::Option *option : app->get_options()) {
            const std::string terms = "  " + Terms(*option);
            // Pads the terms to the column: "  --port N" has 10 characters and gets 10 spaces.
            // Terms of 20 characters or more get a single space, so their description starts
            // further right on that line but does not run into them.
            out += terms + std::string(terms.size() < column ? column - terms.size() : 1, ' ');
            const std::string &text = option->get_description();
            // The comparison is <= so that an empty description still runs once and ends the
            // option's line. After the last line, at is text.size() + 1, which ends the loop: for
            // "a\nb" it takes the values 0, 2 and 4.
            for (size_t at = 0; at <= text.size();) {
                size_t end = text.find('\n', at);
                if (end == std::string::npos)
                    end = text.size();
                // Only continuation lines are indented here; the first one follows the terms,
                // which are already padded.
                out += (at > 0 ? std::string(column, ' ') : "") + text.substr(at, end - at) + "\n";
                at = end + 1;
            }
        }
        return out + "\n" + Rules;
    }
};

}  // namespace

// Describes the options to a fresh app and prints its help without parsing a command line. The
// page is therefore built from the same DescribeOptions registrations, whatever arguments the tool
// was given.
std::string UsageText()
{
    CLI::App app;
    // The CLI::App constructor adds a help flag of its own. Called without a name, this removes
    // it, so that the library's entry and wording do not get into the page beside the tool's
    // options.
    app.set_help_flag();
    // DescribeOptions needs somewhere to point the options at. Nothing is parsed into these two,
    // and they are dropped on return.
    Options options;
    std::string refusal;
    DescribeOptions(&app, &options, &refusal);
    // Has to be set before help(), which would otherwise use CLI11's default layout and leave out
    // the synopsis, the description and the rules.
    app.formatter(std::make_shared<HelpLayout>());
    return app.help();
}

}  // namespace discover
