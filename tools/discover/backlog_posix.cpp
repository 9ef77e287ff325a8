// Linux shows every UDP socket of the reading process's network namespace
// in /proc/net/udp, with the bytes its receive queue holds (what the kernel
// charges the queued datagrams, not their payload) and its inode; the
// process's own sockets are the links "socket:[INODE]" of /proc/self/fd.
// Elsewhere the files are missing and the quiet rule decides alone. Read
// once when the quiet rule would end a search and once at its end, the
// table costs little even where a namespace holds thousands of sockets
// (docs/performance.md).
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "backlog.h"

namespace {

bool OwnSockets(std::set<uint64_t> *inodes)
{
    DIR *folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return false;
    const std::string prefix = "socket:[";
    for (const dirent *entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
        char target[64];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        const std::string link(target, static_cast<size_t>(length));
        if (link.compare(0, prefix.size(), prefix) == 0 && link.back() == ']')
            inodes->insert(std::strtoull(link.c_str() + prefix.size(), nullptr, 10));
    }
    closedir(folder);
    return true;
}

}  // namespace

bool Platform_QueuedBytes(uint16_t port, std::vector<uint64_t> *queues)
{
    std::set<uint64_t> inodes;
    if (!OwnSockets(&inodes))
        return false;
    std::ifstream file("/proc/net/udp");
    if (!file)
        return false;
    std::ostringstream text;
    text << file.rdbuf();
    return discover::Backlog_Parse(text.str(), port, inodes, queues);
}
