// Linux shows the sockets' receive queues (backlog_posix.cpp), so a search
// is not quiet while replies wait in them.
#include "options.h"

namespace discover {

const double DefaultQuietSeconds = QuietSecondsWithQueues;

}  // namespace discover
