#!/usr/bin/env python3
"""How many waiting replies one UDP receive queue holds, measured in the
lab: a holder binds a socket in the host namespace and does not read it
(the discovery tool, whose worker takes one datagram per pass, or the
probe socket varnholt_bench_hold, which reads nothing until the end), a
burst of identical device replies comes from the namespace of the first
link, and the host namespace's counters say what happened to each
datagram that did not fit: dropped at a full queue (UdpRcvbufErrors;
UdpInDatagrams counts only what a program has read). What the burst sent
less what was dropped entered the queue. The socket's own line of /proc/net/udp gives its
queued bytes (rx_queue) and drops, `ss -m` the receive buffer the kernel
granted it (rb).

Runs inside the lab (scripts/lab.sh run ... -- queue_capacity.py ...);
the lab's first link has one silent device (its simulator answers
nothing), whose address is the burst's source.

  queue_capacity.py --burst PROG --device DESCRIPTION --out FILE
                    [--tool PROG] [--tool-exe PROG.exe] [--hold PROG] [--hold-exe PROG.exe]

Writes one JSON object: the namespace's buffer settings and one entry per
holder.
"""
import argparse
import json
import os
import re
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import labkit  # noqa: E402

TOOL_PORT = 10001
PROBE_PORT = 10201
# What the library asks for on every socket (Net_ReceiveBufferBytes): the
# Linux size natively, the Windows size under Wine.
LIBRARY_ASK = {"native": 400000, "wine": 961 * 150}
STOCK_RMEM_MAX = 212992        # Debian's net.core.rmem_max and rmem_default
HOLD_MS = 6000
TOOL_SECONDS = 12
START_LIMIT = 120              # a Wine program's first start in a prefix is slow


def udp_counters():
    """UdpRcvbufErrors of this namespace (/proc/net/snmp)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    values = dict(zip(rows[0][1:], (int(v) for v in rows[1][1:])))
    return {"rcvbuf_errors": values["RcvbufErrors"]}


def udp_sockets(port):
    """The sockets bound to `port`, from /proc/net/udp: local address,
    queued bytes (rx_queue) and drops, by inode."""
    found = {}
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            cols = line.split()
            address, port_hex = cols[1].split(":")
            if int(port_hex, 16) != port:
                continue
            # The kernel prints the address as a 32-bit number in hex, in
            # the machine's (little-endian) order.
            found[cols[9]] = {"local": labkit.ipv4_text(bytes.fromhex(address)[::-1]),
                              "rx_queue": int(cols[4].split(":")[1], 16), "drops": int(cols[12])}
    return found


def granted_buffers(port):
    """rb (the receive buffer the kernel granted) of each socket on `port`,
    by inode, from `ss -u -a -n -m -e`."""
    out = subprocess.run(["ss", "-u", "-a", "-n", "-m", "-e"], capture_output=True, text=True, timeout=30).stdout
    found = {}
    for block in re.split(r"\n(?=\S)", out):
        local = block.split()[3:4]
        if not local or not local[0].endswith(":%d" % port):
            continue
        inode = re.search(r"ino:(\d+)", block)
        rb = re.search(r"skmem:\(r(\d+),rb(\d+)", block)
        if inode and rb:
            found[inode.group(1)] = {"rb": int(rb.group(2)), "ss_local": local[0]}
    return found


def sysctl(name):
    path = "/proc/sys/net/core/" + name
    try:
        with open(path) as f:
            value = int(f.read().strip())
        writable = bool(os.stat(path).st_mode & 0o222)
    except OSError:
        return {"value": None, "writable": None}
    return {"value": value, "writable": writable}


def wait_for_sockets(port, count, process, limit):
    end = time.time() + limit
    while time.time() < end:
        if process.poll() is not None:
            return False
        if len(udp_sockets(port)) >= count:
            return True
        time.sleep(0.05)
    return False


def read_line(process, limit):
    """One line of the holder's standard output within `limit` seconds."""
    end = time.time() + limit
    line = b""
    while time.time() < end and not line.endswith(b"\n"):
        ready, _, _ = select.select([process.stdout], [], [], max(0.0, end - time.time()))
        if not ready:
            break
        chunk = os.read(process.stdout.fileno(), 1)
        if not chunk:
            break
        line += chunk
    return line.decode(errors="replace").strip()


def burst(args, lab, port, count):
    link = lab["links"][0]
    to = labkit.address_of(link["addresses"][0])
    command = ["ip", "netns", "exec", link["device_ns"], args.burst, "--from", link["device_addresses"][0],
               "--to", "%s:%d" % (to, port), "--count", str(count), "--device", args.device,
               "--seconds", "30"]
    p = subprocess.run(command, capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        raise SystemExit("burst failed (%d): %s" % (p.returncode, p.stderr.strip()))
    return json.loads(p.stdout)


def burst_size(rb):
    # Enough to overflow the queue by far: a queued reply costs the queue
    # several hundred bytes, whatever its payload.
    return max(2000, min(200000, 3 * rb // 700 + 500))


def measure(args, lab, holder):
    """Starts the holder, sends the burst once its sockets are bound, and
    reads the counters."""
    port = holder["port"]
    sockets_wanted = len(lab["links"]) if holder["kind"] == "tool" else 1
    started = time.time()
    process = subprocess.Popen(holder["command"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL)
    entry = {"name": holder["name"], "target": holder["target"], "kind": holder["kind"],
             "asked": holder["asked"], "command": holder["shown"]}
    try:
        if holder["kind"] == "probe":
            ready_line = read_line(process, START_LIMIT)
            entry["probe_ready"] = json.loads(ready_line) if ready_line.startswith("{") else None
            ok = entry["probe_ready"] is not None and wait_for_sockets(port, 1, process, 10)
        else:
            ok = wait_for_sockets(port, sockets_wanted, process, START_LIMIT)
            time.sleep(1.0)  # past the requests of its first pass
        if not ok:
            entry["error"] = "the holder did not bind its socket"
            return entry
        entry["start_s"] = round(time.time() - started, 3)
        rb = granted_buffers(port)
        before_sockets = udp_sockets(port)
        before = udp_counters()
        count = burst_size(max([b["rb"] for b in rb.values()] or [212992]))
        sent = burst(args, lab, port, count)
        after = udp_counters()
        after_sockets = udp_sockets(port)
        # The socket of the first link: the one the burst reached.
        inode = max(after_sockets, key=lambda i: after_sockets[i]["rx_queue"] + after_sockets[i]["drops"])
        entry.update(burst=sent, sockets_on_port=len(after_sockets), local=after_sockets[inode]["local"],
                     ss_local=rb.get(inode, {}).get("ss_local"), rb=rb.get(inode, {}).get("rb"),
                     dropped=after["rcvbuf_errors"] - before["rcvbuf_errors"],
                     rx_queue_bytes=after_sockets[inode]["rx_queue"],
                     socket_drops=after_sockets[inode]["drops"] - before_sockets.get(inode, {"drops": 0})["drops"])
        entry["queued"] = sent["sent"] - entry["dropped"]
        if holder["kind"] == "probe":
            line = read_line(process, HOLD_MS / 1000 + 30)
            entry["held"] = json.loads(line)["held"] if line.startswith("{") else None
        out, err = process.communicate(timeout=TOOL_SECONDS + START_LIMIT)
        entry["exit"] = process.returncode
        if holder["kind"] == "tool":
            try:
                result = json.loads(out)
                entry["tool_reports"] = sum(d.get("replies", 0) for d in result.get("devices", []))
            except ValueError:
                entry["tool_reports"] = None
        entry["stderr"] = err.decode(errors="replace")[-400:]
        return entry
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--burst", required=True)
    parser.add_argument("--device", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--tool")
    parser.add_argument("--tool-exe")
    parser.add_argument("--hold")
    parser.add_argument("--hold-exe")
    args = parser.parse_args()
    lab = labkit.load_lab()
    host = labkit.address_of(lab["links"][0]["addresses"][0])
    wine = [os.environ["VARNHOLT_LAB"], "wine", "--"]

    holders = []

    def tool(target, program):
        help_text = subprocess.run([args.tool, "--help"], capture_output=True, text=True, timeout=30).stdout
        # A fixed wait: the holder must outlast the burst and the readings.
        wait = (["--quiet", "0"] if "--quiet" in help_text else []) + ["--timeout", str(TOOL_SECONDS)]
        command = [program, "--port", str(TOOL_PORT), "--json"] + wait
        holders.append({"name": "the library's socket (varnholt-discover)", "target": target, "kind": "tool",
                        "port": TOOL_PORT, "asked": LIBRARY_ASK[target],
                        "command": (wine if target == "wine" else []) + command,
                        "shown": " ".join([os.path.basename(program)] + command[1:])})

    def probe(target, program, asked, name):
        command = [program, "--bind", "%s:%d" % (host, PROBE_PORT), "--hold-ms", str(HOLD_MS)]
        if asked:
            command += ["--rcvbuf", str(asked)]
        holders.append({"name": name, "target": target, "kind": "probe", "port": PROBE_PORT, "asked": asked,
                        "command": (wine if target == "wine" else []) + command,
                        "shown": " ".join([os.path.basename(program)] + command[1:])})

    for target, tool_program, hold_program in (("native", args.tool, args.hold), ("wine", args.tool_exe, args.hold_exe)):
        if tool_program:
            tool(target, tool_program)
        if hold_program:
            probe(target, hold_program, 0, "a probe socket with the default buffer")
            probe(target, hold_program, LIBRARY_ASK[target], "a probe socket asking for the library's size")
            if target == "native":
                probe(target, hold_program, STOCK_RMEM_MAX,
                      "a probe socket asking for %d bytes" % STOCK_RMEM_MAX)

    result = {"rmem_max": sysctl("rmem_max"), "rmem_default": sysctl("rmem_default"),
              "library_ask": LIBRARY_ASK, "stock_rmem_max": STOCK_RMEM_MAX, "holders": []}
    for h in holders:
        entry = measure(args, lab, h)
        print(json.dumps(entry), flush=True)
        result["holders"].append(entry)
    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)
    failed = [e["name"] for e in result["holders"] if "error" in e]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
