// The tool's messages on standard error, and the times that begin the
// watch's lines.
#ifndef VARNHOLT_TOOLS_DISCOVER_MESSAGES_H
#define VARNHOLT_TOOLS_DISCOVER_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "adapters.h"
#include "options.h"

namespace discover {

// The message for a machine with no adapter that a search would use.
std::string NoAdapterText();

// The note of a single search ended by an interrupt.
std::string InterruptedText();

// A request of the latest search could not be sent: the library stops the
// requests of that adapter and of those after it, so the watch makes a new
// instance.
std::string SendFailedText();

// A creation that failed during a watch, with the time to the next try.
std::string WatchRetryText(const std::string &failure, double watchSeconds);

// The live line on a terminal: "searching... 3 devices, 9 replies, 1.2 s".
std::string ProgressText(size_t deviceCount, uint64_t replyCount, int64_t elapsedMs);

// The warning for a search that ended at --timeout before a quiet period:
// reports may still have been on their way.
std::string IncompleteText(const Options &options);

// The message for a creation that failed, naming the cause that can be
// known: more adapters (or addresses) than an instance serves, no adapter
// at all, too few file descriptors, the port taken (by whom, where the
// system tells), or else the port probably in use. count is null when the
// adapters could not be counted; diagnosis holds what the system told
// (Platform_DiagnoseCreate).
std::string CreateFailureText(uint16_t port, const AdapterCount *count,
                              const CreateDiagnosis &diagnosis = CreateDiagnosis());

// A moment of the calendar, in UTC or the local time.
struct WallTime {
    int year, month, day, hour, minute, second, millisecond;
};

// "2026-12-25 21:05:09", which begins a watch line in the table form.
std::string LocalTimeText(const WallTime &local);

// RFC 3339 in UTC: "2026-12-25T21:05:09.250Z".
std::string UtcTimeText(const WallTime &utc);

}  // namespace discover

#endif  // VARNHOLT_TOOLS_DISCOVER_MESSAGES_H
