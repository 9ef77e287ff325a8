// Linux shows every UDP socket of the reading process's network namespace
// in /proc/net/udp, with the bytes its receive queue holds (what the kernel
// charges the queued datagrams, not their payload). Elsewhere the file is
// missing and the quiet rule decides alone.
#include <fstream>
#include <sstream>

#include "backlog.h"

bool Platform_QueuedBytes(uint16_t port, uint64_t *bytes)
{
    std::ifstream file("/proc/net/udp");
    if (!file)
        return false;
    std::ostringstream text;
    text << file.rdbuf();
    return discover::Backlog_Parse(text.str(), port, bytes);
}
