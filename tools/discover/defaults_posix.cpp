// Linux shows the sockets' receive queues (backlog_posix.cpp), so a search
// is not quiet while replies wait in them, and its quiet period has only to
// cover the time from the call to the first reply in a queue: the worker
// sends within one pass (100.5 ms) and the devices answer within
// milliseconds. Chosen from the lab's measurement in docs/performance.md
// ("The shortest quiet period").
#include "options.h"

namespace discover {

const double DefaultQuietSeconds = 0.2;

}  // namespace discover
