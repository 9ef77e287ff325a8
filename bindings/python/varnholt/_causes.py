"""Why the library could not make an instance, as far as the system tells
(Linux): more adapters, or adapter addresses, than an instance serves; no
adapter; too few file descriptors; the port held by another socket (and
by which process). The library's result says none of this, so it is
looked up after a creation failed. The texts are varnholt-discover's,
word for word."""

from __future__ import annotations

import array
import errno
import os
import socket
import struct
import sys
from typing import Dict, List, NamedTuple, Optional, Set, Tuple

from ._backlog import parse_udp_table
from ._text import decode_text, terminal_text

MAX_ADAPTERS = 20

# The library's own adapter list on Linux: a block of 640 bytes per adapter
# that holds its record and its first addresses; each further address takes
# an entry of its own behind the blocks. The library counts its slots as
# the list's size in blocks.
_POINTER = struct.calcsize("P")
_BLOCK = 640
_ENTRY = _POINTER + 16
_INLINE = (_BLOCK - (_POINTER + 8)) // _ENTRY

# Linux's interface requests and flags (<linux/sockios.h>, <net/if.h>).
_SIOCGIFCONF = 0x8912
_SIOCGIFFLAGS = 0x8913
_IFF_UP = 0x1
_IFF_LOOPBACK = 0x8
_IFF_POINTOPOINT = 0x10
_IFREQ = 40 if _POINTER == 8 else 32

# Bounds of the walk through other processes' descriptors.
_MAX_PROCESSES = 65536
_MAX_DESCRIPTORS = 1000000


class AdapterCount(NamedTuple):
    adapters: int   # interfaces with an IPv4 address that are up
    addresses: int  # their IPv4 addresses
    slots: int      # what the library counts against MAX_ADAPTERS


class Diagnosis(NamedTuple):
    files: Optional[Tuple[int, int, int]] = None  # open files, the limit, sockets needed
    system_files_full: bool = False
    port_known: bool = False
    port_taken: bool = False
    holder_pid: int = 0
    holder_name: bytes = b""


def _addresses() -> Optional[List[Tuple[str, int, int]]]:
    """(interface, address as in memory, flags) of every IPv4 address of an
    interface that is up; None where they cannot be listed."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        import fcntl
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            size = 64 * _IFREQ
            for _ in range(8):
                buffer = array.array("B", bytes(size))
                request = struct.pack("iP", size, buffer.buffer_info()[0])
                used = struct.unpack("iP", fcntl.ioctl(probe.fileno(), _SIOCGIFCONF, request))[0]
                if used < size:
                    break
                size *= 4
            raw = buffer.tobytes()[:used]
            found = []
            flags_of: Dict[str, int] = {}
            for at in range(0, used - _IFREQ + 1, _IFREQ):
                label = raw[at:at + 16].split(b"\0", 1)[0].decode("ascii", "replace")
                name = label.split(":", 1)[0]
                address = struct.unpack("=I", raw[at + 20:at + 24])[0]
                if name not in flags_of:
                    request = struct.pack("16sH14s", name.encode()[:15], 0, b"")
                    flags_of[name] = struct.unpack(
                        "16sH", fcntl.ioctl(probe.fileno(), _SIOCGIFFLAGS, request)[:18])[1]
                if flags_of[name] & _IFF_UP:
                    found.append((name, address, flags_of[name]))
            return found
    except (OSError, ImportError, struct.error):
        return None


def count_adapters(addresses: List[Tuple[str, int, int]]) -> AdapterCount:
    """The adapters and addresses as the library counts them."""
    per_adapter: Dict[str, int] = {}
    for name, _, _ in addresses:
        per_adapter[name] = per_adapter.get(name, 0) + 1
    size = sum(_BLOCK + max(0, n - _INLINE) * _ENTRY for n in per_adapter.values())
    return AdapterCount(len(per_adapter), len(addresses), size // _BLOCK)


def _open_files() -> Optional[Tuple[int, int]]:
    """(files open now, the limit), or None."""
    try:
        import resource
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    except (ImportError, OSError, ValueError):
        return None
    if limit == resource.RLIM_INFINITY or limit >= 2 ** 32:
        return None
    try:
        # The listing holds one descriptor of its own while it reads.
        return max(0, len(os.listdir("/proc/self/fd")) - 1), limit
    except OSError as error:
        # Not even the listing could be opened: every descriptor is taken.
        return (limit, limit) if error.errno == errno.EMFILE else None


def _system_files_full() -> bool:
    try:
        os.close(os.dup(2))
    except OSError as error:
        return error.errno == errno.ENFILE
    return False


def _port_socket(port: int, ours: Set[int]) -> Optional[Tuple[bool, str]]:
    """(whether a UDP socket holds port on the wildcard address or one of
    ours, its inode), from /proc/net/udp; None when it cannot be read."""
    try:
        with open("/proc/net/udp") as table:
            sockets = parse_udp_table(table.read())
    except OSError:
        return None
    if sockets is None:
        return None
    for entry in sockets:
        if entry.port == port and (entry.address in ours or entry.address == 0):
            return True, str(entry.inode)
    return False, ""


def _process_of(inode: str) -> Tuple[int, bytes]:
    """The process that holds socket inode among its descriptors, where
    they may be read, with its name; (0, b"") when none was found."""
    target = "socket:[%s]" % inode
    read = 0
    try:
        processes = [p for p in os.listdir("/proc") if p.isdigit()][:_MAX_PROCESSES]
    except OSError:
        return 0, b""
    for pid in processes:
        folder = "/proc/%s/fd" % pid
        try:
            descriptors = os.listdir(folder)
        except OSError:
            continue
        for fd in descriptors:
            read += 1
            if read > _MAX_DESCRIPTORS:
                return 0, b""
            try:
                if os.readlink("%s/%s" % (folder, fd)) != target:
                    continue
            except OSError:
                continue
            try:
                with open("/proc/%s/comm" % pid, "rb") as comm:
                    name = comm.read().split(b"\n", 1)[0]
            except OSError:
                name = b""
            return int(pid), name
    return 0, b""


def diagnose(port: int, addresses: Optional[List[Tuple[str, int, int]]]) -> Diagnosis:
    """What the system tells of the files and of the port's holder."""
    if addresses is None:
        return Diagnosis(system_files_full=_system_files_full())
    files = None
    opened = _open_files()
    if opened is not None:
        searched = {name for name, _, flags in addresses if not flags & (_IFF_LOOPBACK | _IFF_POINTOPOINT)}
        files = (opened[0], opened[1], len(searched))
    held = _port_socket(port, {address for _, address, _ in addresses})
    if held is None:
        return Diagnosis(files, _system_files_full())
    pid, name = _process_of(held[1]) if held[0] and held[1] != "0" else (0, b"")
    return Diagnosis(files, _system_files_full(), True, held[0], pid, name)


def cause_text(count: Optional[AdapterCount], diagnosis: Diagnosis) -> str:
    """The cause as varnholt-discover names it (after "cannot open the
    network on local UDP port N: ")."""
    if count is not None and count.slots > MAX_ADAPTERS:
        limit = "; the library serves at most %d" % MAX_ADAPTERS
        if count.slots == count.adapters:
            return "this machine has %d network adapters with IPv4 addresses%s" % (count.adapters, limit)
        return ("this machine has %d network adapters whose %d addresses take the room of %d in the "
                "adapter list%s" % (count.adapters, count.addresses, count.slots, limit))
    if count is not None and count.adapters == 0:
        return "no network adapter with an IPv4 address is up"
    if diagnosis.system_files_full:
        return "out of file descriptors: the system's table of open files is full"
    if diagnosis.files is not None and diagnosis.files[0] + diagnosis.files[2] > diagnosis.files[1]:
        opened, most, needed = diagnosis.files
        return ("out of file descriptors: a socket is needed on each of %d adapter%s, and this process "
                "has %d of the %d files it may have open (ulimit -n)"
                % (needed, "" if needed == 1 else "s", opened, most))
    if diagnosis.port_taken:
        holder = ("process %d (%s)" % (diagnosis.holder_pid, terminal_text(decode_text(diagnosis.holder_name)))
                  if diagnosis.holder_pid else "another socket")
        return "the port is taken by %s (choose another with --port)" % holder
    if count is None:
        return "the port may be in use (choose another with --port) or no network adapter is up"
    if diagnosis.port_known:
        return ("no socket holds the port, so a socket could not be opened, allowed to broadcast or bound "
                "to an adapter's address (did the adapters change?)")
    return "the port is probably in use (choose another with --port)"


def create_failure_cause(port: int) -> str:
    """The cause of a creation on port that just failed."""
    addresses = _addresses()
    count = count_adapters(addresses) if addresses is not None else None
    return cause_text(count, diagnose(port, addresses))


def create_failure_text(port: int, cause: Optional[str] = None) -> str:
    """varnholt-discover's message for a creation on port that failed, with
    its cause when already known."""
    return "cannot open the network on local UDP port %d: %s" % (port, cause or create_failure_cause(port))
