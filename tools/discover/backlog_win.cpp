// Windows lists a process's UDP endpoints (GetExtendedUdpTable) but not
// what waits in their receive queues, and the library's sockets are its
// own, out of the tool's reach for a query of their own: the quiet rule
// decides alone.
#include "backlog.h"

bool Platform_QueuedBytes(uint16_t, std::vector<uint64_t> *) { return false; }
