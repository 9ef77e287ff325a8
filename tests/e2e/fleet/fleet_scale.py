#!/usr/bin/env python3
"""The fleet at scale, in a lab of its own (fleetlab.py): many sites, each a
lab of scripts/lab.sh with simulated devices of its own (a MAC block per
site, scripts/lab_config.py) and an agent, and one broker with TLS, logins
and the ACL.

  fleet_scale.py --name NAME --dir DIR [--limit SEC] --agent PROG --devsim PROG
                 --tool PROG --lab-id PREFIX [--sites N] [--devices N]
                 [--interval SEC] [--searches N] [--within-factor F] [--out FILE]

Site i is named s<i> (two digits), its lab's id is PREFIX<i>, its devices
(--devices in all, on two links, answering the first copy of a request)
have the MAC block i. The broker is started first and listens before the
first agent starts; the START of the fleet is the moment the last agent's
process has been started. From then on the fleet view (varnholt-discover
--fleet --json, run again and again from the broker's namespace) must list
every device of every site with its site, present, and every site online,
within interval + one search + 2 s, where one search is the slowest
site's first search as its simulators and its records saw it (its first
request to its records' last_seen). The check allows --within-factor times
that bound (1 by default) and notes the times measured either way.

Then --searches searches more are watched: each must refresh every record
once (no lost record, no event, and one status, its heartbeat, while
nothing changes), and the
agents' CPU time (/proc/PID/stat, user + system) is taken over the whole
intervals and over the rests between searches, their peak memory from
/proc/PID/status (VmHWM). --out writes every figure as one JSON object
(bench/reports/fleet_sweep.py runs this script for its sweep). Last, the
broker is started again with a per-client queue (max_queued_messages) of a
fifth of the fleet's records, and the fleet view must still list them all.

Exits 0 when every check passed, 1 otherwise, 77 (skipped) without root
or a program it needs.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "scripts"))
sys.path.insert(0, here)

from labkit import read_log  # noqa: E402
import lab_config  # noqa: E402
from fleetlab import BASE, BROKER_ADDRESS, PORT, run_checks  # noqa: E402

NEEDED = ["ip", "mosquitto", "mosquitto_sub", "mosquitto_passwd", "openssl", "ss", "timeout", "pgrep"]
LINKS = 2
TICK = os.sysconf("SC_CLK_TCK")
# The design's slack beyond the search: the records' way to the broker and
# the fleet view's read, "2 s".
SLACK_S = 2.0
# A rest between two searches is taken this far inside its ends.
GUARD_S = 0.3


def parse_time(text):
    """Seconds since the epoch of the agent's RFC 3339 UTC text (ms)."""
    import calendar
    head, _, ms = text.rstrip("Z").partition(".")
    return calendar.timegm(time.strptime(head, "%Y-%m-%dT%H:%M:%S")) + int(ms or 0) / 1000.0


def child_pid(pid):
    """The one process below ip netns exec's timeout(1): the agent."""
    found = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return int(found[0]) if len(found) == 1 else None


def cpu_seconds(pid):
    """User + system CPU time of process PID (all its threads), or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICK


def memory_kib(pid):
    """{"VmHWM": KiB, "VmRSS": KiB} of process PID."""
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmHWM", "VmRSS"):
                    out[key] = int(value.split()[0])
    except OSError:
        pass
    return out


def fleet_view(lab, tool):
    """One run of the fleet view from the broker's namespace: its document
    (None when it failed), its wall time, CPU time and peak memory."""
    cmd = ["ip", "netns", "exec", lab.broker_ns, "timeout", "30", tool, "--fleet",
           "mqtts://%s:%d" % (BROKER_ADDRESS, PORT), "--json", "--username", "reader",
           "--password-file", lab.path("pw-reader"), "--cafile", lab.path("ca.crt"),
           "--cert", lab.path("reader.crt"), "--key", lab.path("reader.key")]
    started = time.time()
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        # wait4's usage covers timeout(1) and the tool it waited for.
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        ended = time.time()
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
    try:
        document = json.loads(text) if p.returncode == 0 else None
    except ValueError:
        document = None
    return {"document": document, "started": started, "ended": ended,
            "cpu_s": usage.ru_utime + usage.ru_stime, "maxrss_kib": usage.ru_maxrss}


def whole(document, expected):
    """True when DOCUMENT lists exactly the EXPECTED {(site, mac)} devices,
    each present, and every site online."""
    if not document or document.get("complete") is not True:
        return False
    listed = {(d.get("site"), d.get("mac")) for d in document.get("devices", []) if d.get("present") is True}
    online = {s.get("site") for s in document.get("sites", []) if s.get("state") == "online"}
    return listed == expected and online == {site for site, _ in expected}


def read_messages(path):
    """The subscriber's lines: (arrival time, topic, payload)."""
    out = []
    if not os.path.exists(path):
        return out
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            at, _, rest = line.rstrip("\n").partition(" ")
            topic, _, payload = rest.partition(" ")
            try:
                out.append((float(at), topic, payload))
            except ValueError:
                pass
    return out


def searches_of(site, records):
    """The site's searches as (first request, end) in wall time: the
    requests its simulators logged, grouped by gaps of more than a second,
    and the distinct last_seen of its records (a search's end)."""
    requests = []
    for link in json.load(open(os.path.join(site.lab_dir, "lab.json")))["links"]:
        requests += [e["t"] for e in read_log(link["log"], strict=False) if e.get("event") == "request"]
    starts = []
    for t in sorted(requests):
        if not starts or t - last > 1.0:
            starts.append(t)
        last = t
    ends = sorted({parse_time(r["last_seen"]) for r in records})
    out = []
    for end in ends:
        before = [s for s in starts if s <= end]
        if before:
            out.append((before[-1], end))
    return out


def run(lab, checks, opts):
    began = time.time()
    sites = []
    expected = set()
    for i in range(opts.sites):
        name = "s%02d" % i
        config = lab.path("site-%s.conf" % name)
        with open(config, "w") as f:
            f.write("\n".join(lab_config.lines(opts.devices, LINKS, answer="first", block=i)) + "\n")
        sites.append(lab.add_lab_site(name, "%s%d" % (opts.lab_id, i), config, opts.devsim))
        for line in lab_config.lines(opts.devices, LINKS, block=i):
            if line.startswith("device "):
                mac = next(w for w in line.split() if w.startswith("mac="))[4:]
                expected.add((name, mac.upper()))
    checks.check(len({mac for _, mac in expected}) == opts.sites * opts.devices,
                 "the sites' devices have distinct MAC addresses: %d" % len(expected))
    lab.make_credentials()
    lab.start_broker()
    built = time.time()

    # Every message of the fleet, with its arrival time, at a reader in the
    # broker's namespace.
    log = lab.path("messages.txt")
    env = dict(os.environ, XDG_CONFIG_HOME=lab.client_config("mosquitto_sub", "reader", "site"))
    lab.spawn(lab.broker_ns, ["mosquitto_sub", "-t", "%s/#" % BASE, "-q", "1", "-i", "fleet-scale-count",
                              "-F", "%U %t %p"], log, env=env)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and "fleet-scale-count" not in \
            open(lab.broker_path("broker.log"), errors="replace").read():
        time.sleep(0.1)

    agents = {}
    first = time.time()
    for site in sites:
        agents[site.name] = lab.spawn(site.ns, lab.agent_command(opts.agent, site, interval=opts.interval, keepalive=30),
                                      lab.path("agent-%s.out" % site.name))
    start = time.time()
    checks.note("%d sites of %d devices: lab built in %.1f s; the agents started within %.2f s"
                % (opts.sites, opts.devices, built - began, start - first))

    # The fleet view, again and again, until it lists everything.
    views = []
    limit = 3 * (opts.interval + 30)
    complete_view = None
    while time.time() - start < limit:
        view = fleet_view(lab, opts.tool)
        views.append(view)
        if whole(view["document"], expected):
            complete_view = view
            break
        time.sleep(0.1)
    pids = {name: child_pid(p.pid) for name, p in agents.items()}
    checks.check(all(pids.values()), "every agent's process is found: %s" % pids)
    checks.check(complete_view is not None,
                 "the fleet view lists all %d devices with their sites, present, every site online" % len(expected))
    last = views[-1]["document"] or {}
    checks.note("the last view listed %d devices, %d sites online, complete %s"
                % (len(last.get("devices", [])), len([s for s in last.get("sites", []) if s.get("state") == "online"]),
                   last.get("complete")))

    # The searches that follow: records, CPU and memory.
    samples = []
    watch_until = time.time() + opts.searches * opts.interval + 1.0
    while time.time() < watch_until:
        at = time.time()
        samples.append((at, {name: cpu_seconds(pid) for name, pid in pids.items() if pid}))
        time.sleep(0.25)
    memory = {name: memory_kib(pid) for name, pid in pids.items() if pid}
    broker_pid = child_pid(lab.broker.pid)
    broker_cpu = cpu_seconds(broker_pid) if broker_pid else None
    broker_memory = memory_kib(broker_pid) if broker_pid else {}
    time.sleep(0.5)
    messages = read_messages(log)
    checks.check(messages and messages[0][0] > 1e9, "the reader's lines carry their arrival time: %s" % messages[:1])

    # Each site's messages by kind; its searches from its records.
    per_site = {}
    for site in sites:
        prefix = "%s/%s/" % (BASE, site.name)
        mine = [(at, topic[len(prefix):], payload) for at, topic, payload in messages if topic.startswith(prefix)]
        records = []
        for at, rest, payload in mine:
            if rest.startswith("devices/") and payload:
                record = json.loads(payload)
                record["_at"] = at
                records.append(record)
        per_site[site.name] = {"site": site, "messages": mine, "records": records,
                               "searches": searches_of(site, records)}

    # When the broker had the whole fleet: the arrival of the last first record.
    firsts = {}
    for name, data in per_site.items():
        for r in data["records"]:
            firsts.setdefault((name, r.get("mac")), r["_at"])
    at_broker = max(firsts.values()) if len(firsts) == len(expected) else None

    first_searches = [data["searches"][0] for data in per_site.values() if data["searches"]]
    one_search = max(end - begin for begin, end in first_searches) if len(first_searches) == len(sites) else None
    checks.check(one_search is not None, "every site's first search is seen in its simulators' logs and records")
    result = {"sites": opts.sites, "devices_per_site": opts.devices, "devices": len(expected),
              "interval_s": opts.interval, "links_per_site": LINKS, "agents_started_within_s": start - first,
              "views_until_complete": len(views)}
    if one_search is not None:
        bound = opts.interval + one_search + SLACK_S
        result.update({"one_search_s": one_search, "bound_s": bound,
                       "first_search_s": sorted(end - begin for begin, end in first_searches),
                       "first_request_after_start_s": max(begin for begin, _ in first_searches) - start})
    if complete_view is not None:
        result.update({"complete_view_ended_s": complete_view["ended"] - start,
                       "complete_view_started_s": complete_view["started"] - start,
                       "view_wall_s": complete_view["ended"] - complete_view["started"],
                       "view_cpu_s": complete_view["cpu_s"], "view_maxrss_kib": complete_view["maxrss_kib"],
                       "view_elapsed_ms": complete_view["document"].get("elapsed_ms")})
    if at_broker is not None:
        result["complete_at_broker_s"] = at_broker - start
    if one_search is not None and complete_view is not None:
        took = complete_view["ended"] - start
        checks.check(took <= opts.within_factor * bound,
                     "the complete fleet view ended %.1f s after the start, within %s(interval %g s + one search "
                     "%.1f s + %g s = %.1f s)" % (took, "" if opts.within_factor == 1 else "%g x " % opts.within_factor,
                                                  opts.interval, one_search, SLACK_S, bound))
        checks.note("complete fleet view %.1f s after the start (that view began at %.1f s), the broker complete "
                    "at %s s; bound: interval %g + one search %.1f + %g = %.1f s"
                    % (took, complete_view["started"] - start,
                       "%.1f" % (at_broker - start) if at_broker is not None else "-", opts.interval, one_search,
                       SLACK_S, bound))

    # The searches after the fleet was complete: each refreshes every
    # record once, and nothing else but the status's heartbeat is published
    # while nothing changes.
    watched_from = complete_view["ended"] if complete_view else watch_until
    steady = []
    for name, data in per_site.items():
        later = [(b, e) for b, e in data["searches"] if b > watched_from + GUARD_S and e < watch_until]
        for begin, end in later:
            batch = [r for r in data["records"] if abs(parse_time(r["last_seen"]) - end) < 0.0005]
            macs = {r.get("mac") for r in batch}
            window = [m for m in data["messages"] if begin <= m[0] <= end + 1.0]
            steady.append({"site": name, "search_s": end - begin, "records": len(batch), "distinct": len(macs),
                           "events": len([m for m in window if m[1] == "events"]),
                           "status": len([m for m in window if m[1] == "status"]),
                           "bytes": sum(len(m[2]) + len(BASE) + len(m[1]) + len(name) + 2 for m in window)})
    checks.check(len(steady) >= len(sites) * max(1, opts.searches - 1),
                 "every site searched %d times or more after the view was complete: %d searches seen"
                 % (max(1, opts.searches - 1), len(steady)))
    lost = [s for s in steady if s["distinct"] != opts.devices or s["records"] != opts.devices]
    checks.check(not lost, "every later search published each of its site's %d records once: %s"
                 % (opts.devices, lost[:5]))
    noisy = [s for s in steady if s["events"] or s["status"] != 1]
    checks.check(not noisy, "no event and one status (the heartbeat) per search while nothing changes: %s"
                 % noisy[:5])
    if steady:
        result["later_search_s"] = sorted(s["search_s"] for s in steady)
        result["per_search_records"] = sorted({s["records"] for s in steady})
        result["per_search_bytes"] = sorted(s["bytes"] for s in steady)
        result["per_search_events"] = sum(s["events"] for s in steady)
        result["per_search_status"] = sum(s["status"] for s in steady)
        result["steady_searches"] = len(steady)

    # The first search's messages, from the start to the complete view.
    until = complete_view["ended"] if complete_view else watch_until
    early = [m for data in per_site.values() for m in data["messages"] if m[0] <= until]
    result["until_complete"] = {"records": len([m for m in early if m[1].startswith("devices/")]),
                                "events": len([m for m in early if m[1] == "events"]),
                                "status": len([m for m in early if m[1] == "status"])}
    checks.note("messages until the view was complete: %(records)d records, %(events)d events, %(status)d status"
                % result["until_complete"])

    # CPU: whole intervals, and the rests between searches.
    if len(samples) >= 2:
        span = samples[-1][0] - samples[0][0]
        used = [samples[-1][1][n] - samples[0][1][n] for n in samples[0][1] if samples[-1][1].get(n) is not None]
        rest_cpu = rest_time = 0.0
        for name, data in per_site.items():
            spans = data["searches"]
            rests = [(spans[k][1] + GUARD_S, spans[k + 1][0] - GUARD_S) for k in range(len(spans) - 1)]
            for (t1, c1), (t2, c2) in zip(samples, samples[1:]):
                if c1.get(name) is None or c2.get(name) is None:
                    continue
                if any(a <= t1 and t2 <= b for a, b in rests):
                    rest_cpu += c2[name] - c1[name]
                    rest_time += t2 - t1
        per_interval = sum(used) / len(used) * opts.interval / span if used else None
        rest_rate = rest_cpu / rest_time if rest_time else None
        result.update({"cpu_per_interval_s": per_interval, "cpu_rest_per_s": rest_rate, "rest_observed_s": rest_time,
                       "cpu_window_s": span, "cpu_all_agents_s": sum(used)})
        if per_interval is not None and rest_rate is not None:
            result["cpu_search_extra_s"] = per_interval - rest_rate * opts.interval
        checks.note("agent CPU: %.3f s per interval of %g s (one search and its rest), at rest %.2f ms/s "
                    "(over %.0f agent-seconds)" % (per_interval or 0, opts.interval, 1000 * (rest_rate or 0), rest_time))
    if memory:
        result["agent_vmhwm_kib"] = sorted(m.get("VmHWM", 0) for m in memory.values())
        result["agent_vmrss_kib"] = sorted(m.get("VmRSS", 0) for m in memory.values())
        checks.note("agent peak memory (VmHWM): %d to %d KiB" % (min(result["agent_vmhwm_kib"]),
                                                                  max(result["agent_vmhwm_kib"])))
    result.update({"broker_cpu_s": broker_cpu, "broker_memory_kib": broker_memory,
                   "since_start_s": time.time() - start})

    # A broker that queues fewer messages for one client than the fleet has
    # records (as the deployed one, max_queued_messages 10000, does for a
    # fleet of more than 10,000 devices): the view still reads them all.
    small = max(5, len(expected) // 5)
    lab.stop_broker()
    lab.start_broker(persistence=True, extra=["max_queued_messages %d" % small])
    restarted = time.time()
    short = None
    while time.time() - restarted < opts.interval + 30:
        short = fleet_view(lab, opts.tool)
        if whole(short["document"], expected):
            break
        time.sleep(0.5)
    listed = len((short["document"] or {}).get("devices", [])) if short else 0
    checks.check(short is not None and whole(short["document"], expected),
                 "with max_queued_messages %d the fleet view still lists all %d devices: %d"
                 % (small, len(expected), listed))
    result.update({"small_queue": small, "small_queue_listed": listed})
    if opts.out:
        with open(opts.out, "w") as f:
            json.dump(result, f, indent=1, sort_keys=True)
            f.write("\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--limit", type=int, default=600)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--lab-id", required=True, help="the prefix of the sites' lab ids (up to 6 characters)")
    parser.add_argument("--sites", type=int, default=20)
    parser.add_argument("--devices", type=int, default=50, help="devices per site, on two links")
    parser.add_argument("--interval", type=float, default=10)
    parser.add_argument("--searches", type=int, default=3, help="searches watched after the view was complete")
    parser.add_argument("--within-factor", type=float, default=1.0)
    parser.add_argument("--out")
    opts = parser.parse_args()
    if not 1 <= opts.sites <= 64 or len(opts.lab_id) + len(str(opts.sites - 1)) > 8:
        parser.error("--sites: 1 to 64, and the lab ids at most 8 characters")
    return run_checks(opts.name, opts.dir, opts.limit, NEEDED, lambda lab, checks: run(lab, checks, opts))


if __name__ == "__main__":
    sys.exit(main())
