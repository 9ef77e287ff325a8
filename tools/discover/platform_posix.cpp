// POSIX sockets need no start or clean-up by the program.
#include "platform.h"

#include <dirent.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backlog.h"
#include "ipv4.h"

bool Platform_StartSockets(std::string *) { return true; }

void Platform_StopSockets() {}

bool Platform_StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void Platform_BinaryOutput() {}

namespace {

// The one walk of the machine's addresses: the IPv4 addresses of the
// interfaces that are up, as the library lists them, one adapter per
// interface (an address label such as "eth0:1" belongs to its interface),
// without those whose flags have any of `leftOut`.
bool ListAdapters(std::vector<discover::AdapterAddress> *adapters, unsigned int leftOut)
{
    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return false;
    adapters->clear();
    for (const ifaddrs *item = interfaces; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET || !(item->ifa_flags & IFF_UP) ||
            (item->ifa_flags & leftOut) != 0)
            continue;
        const uint32_t address = reinterpret_cast<const sockaddr_in *>(item->ifa_addr)->sin_addr.s_addr;
        const std::string name = item->ifa_name != nullptr ? item->ifa_name : "";
        const std::string netmask =
            item->ifa_netmask != nullptr && item->ifa_netmask->sa_family == AF_INET
                ? Ipv4Text(reinterpret_cast<const sockaddr_in *>(item->ifa_netmask)->sin_addr.s_addr)
                : std::string();
        adapters->push_back(discover::AdapterAddress{name.substr(0, name.find(':')), Ipv4Text(address), netmask});
    }
    freeifaddrs(interfaces);
    return true;
}

}  // namespace

namespace {

// The library's own adapter list on this platform: a block of 640 bytes per
// adapter that holds its record and its first addresses; each further
// address takes an entry of its own behind the blocks. The library counts
// its slots as the list's size in blocks, so an adapter with many
// addresses takes the room of more than one.
const uint32_t ListBlockBytes = 640;
const uint32_t ListEntryBytes = sizeof(void *) + 16;  // next, dotted text
const uint32_t ListInlineAddresses = (ListBlockBytes - (sizeof(void *) + 8)) / ListEntryBytes;

}  // namespace

bool Platform_CountAdapters(discover::AdapterCount *count)
{
    std::vector<discover::AdapterAddress> adapters;
    if (!ListAdapters(&adapters, 0))
        return false;
    std::map<std::string, uint32_t> addresses;  // of each adapter
    for (const discover::AdapterAddress &entry : adapters)
        ++addresses[entry.adapter];
    uint64_t bytes = 0;
    for (const auto &adapter : addresses)
        bytes += ListBlockBytes +
                 (adapter.second > ListInlineAddresses ? adapter.second - ListInlineAddresses : 0) * ListEntryBytes;
    count->adapters = static_cast<uint32_t>(addresses.size());
    count->addresses = static_cast<uint32_t>(adapters.size());
    count->slots = static_cast<uint32_t>(bytes / ListBlockBytes);
    return true;
}

namespace {

// Bounds of the walk through other processes' descriptors for the holder
// of a port.
const int MaxProcesses = 65536;
const int MaxDescriptorsRead = 1000000;

// The files this process holds, counted in /proc/self/fd (without the
// descriptor that reads it); false when that cannot be read.
bool CountOpenFiles(uint32_t *open)
{
    DIR *folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        if (errno != EMFILE)
            return false;
        // Not even the folder could be opened: every descriptor is taken.
        struct rlimit limit = {};
        getrlimit(RLIMIT_NOFILE, &limit);
        *open = static_cast<uint32_t>(limit.rlim_cur);
        return true;
    }
    uint32_t count = 0;
    for (const dirent *entry = readdir(folder); entry != nullptr && count < 10000000; entry = readdir(folder)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(folder);
    *open = count > 0 ? count - 1 : 0;
    return true;
}

void DiagnoseFiles(discover::CreateDiagnosis *diagnosis)
{
    struct rlimit limit = {};
    std::vector<discover::AdapterAddress> searched;
    uint32_t open = 0;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 0xFFFFFFFFu &&
        ListAdapters(&searched, IFF_LOOPBACK | IFF_POINTOPOINT) && CountOpenFiles(&open)) {
        std::set<std::string> names;
        for (const discover::AdapterAddress &entry : searched)
            names.insert(entry.adapter);
        diagnosis->filesKnown = true;
        diagnosis->openFiles = open;
        diagnosis->fileLimit = static_cast<uint32_t>(limit.rlim_cur);
        diagnosis->socketsNeeded = static_cast<uint32_t>(names.size());
    }
    const int probe = dup(STDERR_FILENO);
    if (probe < 0 && errno == ENFILE)
        diagnosis->systemFilesFull = true;
    if (probe >= 0)
        close(probe);
}

// The inode of a UDP socket that holds `port` on the wildcard address or on
// one of `ours`, from the system's table. False when the table cannot be
// read.
bool FindPortHolder(uint16_t port, const std::set<uint32_t> &ours, bool *taken, std::string *inode)
{
    std::ifstream file("/proc/net/udp");
    std::ostringstream table;
    table << file.rdbuf();
    std::vector<discover::UdpSocketLine> sockets;
    if (!file || !discover::UdpTable_Parse(table.str(), &sockets))
        return false;
    for (const discover::UdpSocketLine &socket : sockets) {
        if (socket.port == port && (socket.address == 0 || ours.count(socket.address) != 0)) {
            *taken = true;
            *inode = std::to_string(socket.inode);
            return true;
        }
    }
    return true;
}

// The process that holds the socket "socket:[inode]" among its descriptors,
// where this program may read them; 0 when none was found.
uint32_t FindProcessOf(const std::string &inode, std::string *name)
{
    const std::string target = "socket:[" + inode + "]";
    DIR *processes = opendir("/proc");
    if (processes == nullptr)
        return 0;
    uint32_t found = 0;
    int seenProcesses = 0, readDescriptors = 0;
    for (const dirent *process = readdir(processes);
         process != nullptr && found == 0 && seenProcesses < MaxProcesses && readDescriptors < MaxDescriptorsRead;
         process = readdir(processes)) {
        const char *pid = process->d_name;
        if (*pid < '1' || *pid > '9')
            continue;
        ++seenProcesses;
        const std::string folder = std::string("/proc/") + pid + "/fd";
        DIR *descriptors = opendir(folder.c_str());
        if (descriptors == nullptr)
            continue;
        for (const dirent *fd = readdir(descriptors); fd != nullptr && readDescriptors < MaxDescriptorsRead;
             fd = readdir(descriptors)) {
            if (fd->d_name[0] == '.')
                continue;
            ++readDescriptors;
            char link[64];
            const ssize_t length = readlink((folder + "/" + fd->d_name).c_str(), link, sizeof link - 1);
            if (length > 0 && target.compare(0, std::string::npos, link, static_cast<size_t>(length)) == 0) {
                found = static_cast<uint32_t>(std::strtoul(pid, nullptr, 10));
                break;
            }
        }
        closedir(descriptors);
    }
    closedir(processes);
    if (found != 0) {
        std::ifstream comm("/proc/" + std::to_string(found) + "/comm");
        std::getline(comm, *name);
    }
    return found;
}

void DiagnosePort(uint16_t port, discover::CreateDiagnosis *diagnosis)
{
    std::vector<discover::AdapterAddress> adapters;
    if (!ListAdapters(&adapters, 0))
        return;
    std::set<uint32_t> ours;
    for (const discover::AdapterAddress &entry : adapters) {
        uint32_t address = 0;
        Ipv4FromText(entry.address, &address);
        ours.insert(address);
    }
    std::string inode;
    bool taken = false;
    if (!FindPortHolder(port, ours, &taken, &inode))
        return;
    diagnosis->portKnown = true;
    diagnosis->portTaken = taken;
    if (taken && inode != "0")
        diagnosis->holderPid = FindProcessOf(inode, &diagnosis->holderName);
}

}  // namespace

void Platform_DiagnoseCreate(uint16_t port, discover::CreateDiagnosis *diagnosis)
{
    DiagnoseFiles(diagnosis);
    DiagnosePort(port, diagnosis);
}

bool Platform_ListAdapters(std::vector<discover::AdapterAddress> *adapters) { return ListAdapters(adapters, 0); }

bool Platform_ListSearchedAdapters(std::vector<discover::AdapterAddress> *adapters)
{
    return ListAdapters(adapters, IFF_LOOPBACK | IFF_POINTOPOINT);
}
