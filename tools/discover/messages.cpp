/*
 * Builds the tool's messages and time texts as strings and leaves the printing to the callers. The
 * functions share no state: each works from its arguments and the constants of options.h. Most
 * fill in a fixed sentence, while CreateFailureText runs through a list of possible causes and
 * returns at the first that fits, so the order of its tests decides what the user reads.
 */
#include "messages.h"

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace discover {

std::string NoAdapterText()
{
    return "no network adapter to search: none is up with an IPv4 address besides loopback and point-to-point links";
}

std::string InterruptedText() { return "interrupted: the search ended early, so the list may be incomplete"; }

// Prints the fields as given, without any conversion, so the caller must pass local time. A usual
// date takes 19 characters; snprintf would cut a longer text at the buffer's end.
std::string LocalTimeText(const WallTime &t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

// The Z is a literal: the time must already be in UTC, or the text names the wrong moment.
// Milliseconds are padded to three digits, so 7 gives ".007".
std::string UtcTimeText(const WallTime &t)
{
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond);
    return text;
}

std::string SendFailedText()
{
    return "a discovery request could not be sent (was an adapter removed?): opening the network again";
}

std::string WatchRetryText(const std::string &failure, double watchSeconds)
{
    return failure + "; trying again every " + SecondsText(watchSeconds) + " s";
}

std::string ProgressText(size_t deviceCount, uint64_t replyCount, int64_t elapsedMs)
{
    // A negative time counts as 0. Integer division cuts and does not round: 1290 ms gives 12
    // tenths, shown as "1.2 s".
    const int64_t tenths = std::max<int64_t>(elapsedMs, 0) / 100;
    return "searching... " + std::to_string(deviceCount) + (deviceCount == 1 ? " device, " : " devices, ") +
           std::to_string(replyCount) + (replyCount == 1 ? " reply, " : " replies, ") + std::to_string(tenths / 10) +
           "." + std::to_string(tenths % 10) + " s";
}

std::string IncompleteText(const Options &options)
{
    // Suggests twice the timeout, but at least 1 s and at most MaxTimeoutSeconds: 120 gives 240,
    // 0.2 gives 1 and 50000 gives 86400.
    const double longer = std::min(MaxTimeoutSeconds, std::max(2 * options.timeoutSeconds, 1.0));
    // Without a quiet rule the search is judged by the default quiet period.
    const double quiet = options.quietSeconds > 0 ? options.quietSeconds : DefaultQuietSeconds;
    return "warning: the search reached --timeout " + SecondsText(options.timeoutSeconds) +
           " s without a quiet period (" + SecondsText(quiet) +
           " s without replies), so the list may be incomplete; wait longer with a larger --timeout, such as "
           "--timeout " + SecondsText(longer) + " (a search takes about 3 x devices / adapters x 120 ms)";
}

// The tests go from causes that are known to guesses, and each later one relies on the earlier
// ones having failed. Moving a test changes which cause is named when several hold.
std::string CreateFailureText(uint16_t port, const AdapterCount *count, const CreateDiagnosis &diagnosis)
{
    const std::string prefix = "cannot open the network on local UDP port " + std::to_string(port) + ": ";
    // The limit is held against slots, not adapters, since several addresses can make an adapter
    // take more room: 12 adapters that take 24 slots are over the limit of 20. When both numbers
    // are equal the shorter message is enough.
    if (count != nullptr && count->slots > MaxAdapters) {
        const std::string limit = "; the library serves at most " + std::to_string(MaxAdapters);
        if (count->slots == count->adapters)
            return prefix + "this machine has " + std::to_string(count->adapters) +
                   " network adapters with IPv4 addresses" + limit;
        return prefix + "this machine has " + std::to_string(count->adapters) + " network adapters whose " +
               std::to_string(count->addresses) + " addresses take the room of " + std::to_string(count->slots) +
               " in the adapter list" + limit;
    }
    if (count != nullptr && count->adapters == 0)
        return prefix + "no network adapter with an IPv4 address is up";
    if (diagnosis.systemFilesFull)
        return prefix + "out of file descriptors: the system's table of open files is full";
    // The sum is made in 64 bits so that it cannot wrap. With a limit of 1024, 1016 open files and
    // 8 sockets still fit, while 1017 and 8 do not.
    if (diagnosis.filesKnown &&
        static_cast<uint64_t>(diagnosis.openFiles) + diagnosis.socketsNeeded > diagnosis.fileLimit)
        return prefix + "out of file descriptors: a socket is needed on each of " +
               std::to_string(diagnosis.socketsNeeded) + (diagnosis.socketsNeeded == 1 ? " adapter" : " adapters") +
               ", and this process has " + std::to_string(diagnosis.openFiles) + " of the " +
               std::to_string(diagnosis.fileLimit) + " files it may have open (ulimit -n)";
    if (diagnosis.portTaken) {
        // A pid of 0 means that the holder is not known. The process name comes from outside the
        // tool, so it is put through TerminalText before it is shown.
        const std::string holder =
            diagnosis.holderPid != 0
                ? "process " + std::to_string(diagnosis.holderPid) + " (" + TerminalText(DecodeText(diagnosis.holderName)) + ")"
                : "another socket";
        return prefix + "the port is taken by " + holder + " (choose another with --port)";
    }
    // Without a count, a machine with no adapter cannot be ruled out, so the message names both
    // causes.
    if (count == nullptr)
        return prefix + "the port may be in use (choose another with --port) or no network adapter is up";
    // portTaken was false above, so a known port state rules the port out and leaves the socket
    // steps as the cause.
    if (diagnosis.portKnown)
        return prefix + "no socket holds the port, so a socket could not be opened, allowed to broadcast or bound to "
                        "an adapter's address (did the adapters change?)";
    return prefix + "the port is probably in use (choose another with --port)";
}

}  // namespace discover
