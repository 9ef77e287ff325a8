// Prints the design's figures that the benchmark reports compare their
// measurements with, as the library and the discovery tool define them, so
// that the reports repeat none of them: one pass of the worker (the wait
// for a command, the poll's wait and the pause), the copies of a request,
// and the tool's default quiet period (this platform's, and where the
// queues are not in view) and longest search.
#include "discover.h"
#include "json_writer.h"
#include "protocol/discovery.h"
#include "protocol/replies.h"
#include "worker/worker.h"

int main()
{
    JsonLine()
        .Int("command_wait_ms", WorkerCommandWaitMs)
        .Real("poll_wait_ms", PollWaitMicroseconds / 1000.0, 3)
        .Int("pause_ms", WorkerPauseMs)
        .Int("copies", DiscoveryCopies)
        .Real("tool_quiet_s", discover::DefaultQuietSeconds, 3)
        .Real("tool_quiet_without_queues_s", discover::QuietSecondsWithoutQueues, 3)
        .Real("tool_timeout_s", discover::DefaultTimeoutSeconds, 3)
        .Print();
    return 0;
}
