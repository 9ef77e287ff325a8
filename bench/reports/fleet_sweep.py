#!/usr/bin/env python3
"""The fleet at scale against the number of sites: runs the lab check
tests/e2e/fleet/fleet_scale.py for each count of sites (a fleet lab of its
own each time), keeps what each run measured, and writes the section of
docs/performance.md on it from those files.

  fleet_sweep.py run --out DIR --build BUILD [--sites 1 5 10 20] [--runs R]
                     [--devices 50] [--interval 10] [--name NAME] [--lab-id ID]
                     [--cpus LIST]
  fleet_sweep.py report DIR [DIR...]

run: as root; every run's figures go to DIR/<sites>-<run>.json and its
lab's logs to DIR/lab-<sites>-<run>/. NAME (the fleet lab, default vhEflt)
and ID (the prefix of the sites' lab ids, default cf) keep its namespaces
apart from other labs; --cpus runs each check under taskset -c LIST.
report: the Markdown section, from one or more such folders (a folder's
label is its machine.txt, its command command.txt, both written by run).
"""
import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CHECK = os.path.join(ROOT, "tests", "e2e", "fleet", "fleet_scale.py")


def check_command(opts, sites, run, out):
    b = os.path.abspath(opts.build)
    cmd = [sys.executable, CHECK, "--name", opts.name, "--dir", os.path.join(out, "lab-%d-%d" % (sites, run)),
           "--limit", "600", "--agent", os.path.join(b, "tools", "agent", "varnholt-agent"),
           "--devsim", os.path.join(b, "tools", "devsim", "varnholt-devsim"),
           "--tool", os.path.join(b, "tools", "discover", "varnholt-discover"), "--lab-id", opts.lab_id,
           "--sites", str(sites), "--devices", str(opts.devices), "--interval", str(opts.interval),
           "--searches", "3", "--out", os.path.join(out, "%d-%d.json" % (sites, run))]
    return (["taskset", "-c", opts.cpus] if opts.cpus else []) + cmd


def run_sweep(opts):
    out = os.path.abspath(opts.out)
    os.makedirs(out, exist_ok=True)
    cpus = "CPUs %s (taskset)" % opts.cpus if opts.cpus else "all %d processors" % os.cpu_count()
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    with open(os.path.join(out, "machine.txt"), "w") as f:
        f.write("%s, %s of %d, commit %s, %s\n" % (os.uname().release, cpus, os.cpu_count(), commit,
                                                   time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())))
    with open(os.path.join(out, "command.txt"), "w") as f:
        f.write("python3 bench/reports/fleet_sweep.py " + " ".join(sys.argv[1:]) + "\n")
    failed = 0
    for sites in opts.sites:
        for run in range(1, opts.runs + 1):
            print("=== %d sites of %d devices, run %d" % (sites, opts.devices, run), flush=True)
            done = subprocess.run(check_command(opts, sites, run, out), timeout=900)
            failed += done.returncode != 0
    return 1 if failed else 0


# --- the report -----------------------------------------------------------

def load(folder):
    rows = []
    for path in sorted(glob.glob(os.path.join(folder, "*-*.json"))):
        with open(path) as f:
            rows.append(json.load(f))
    label = open(os.path.join(folder, "machine.txt")).read().strip() if \
        os.path.exists(os.path.join(folder, "machine.txt")) else folder
    return label, rows


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def span(values, fmt):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    low, high = min(values), max(values)
    return fmt % low if fmt % low == fmt % high else (fmt % low) + " to " + (fmt % high)


def report(folders):
    p = print
    p("## The fleet at scale")
    p()
    p("`bench/reports/fleet_sweep.py run`, as root: for each number of sites, the lab check "
      "`tests/e2e/fleet/fleet_scale.py` builds a fleet lab of its own (fleetlab.py: a broker namespace with "
      "Mosquitto, TLS with client certificates, a login per site and the ACL), and per site a lab of "
      "`scripts/lab.sh` with 50 simulated devices on two links (25 each, answering the first copy of a request, "
      "`scripts/lab_config.py --devices 50 --answer first --mac-block I`: a MAC block of its own per site) and "
      "an agent (`--interval 10`). The broker listens before the first agent starts; the start is the moment "
      "the last agent's process has been started. From then on `varnholt-discover --fleet ... --json` runs "
      "again and again from the broker's namespace until a view lists every device with its site, present, "
      "and every site online. \"One search\" is the slowest site's first search: its first request as its "
      "simulators logged it to its records' `last_seen`. Messages are counted at a reader of `varnholt/#` in "
      "the broker's namespace; the agents' CPU time is user + system of /proc/PID/stat, over 3 intervals after "
      "the view was complete (\"per interval\": one search and the rest after it), and over the rests between "
      "searches (from 0.3 s after a search's end to 0.3 s before the next one's first request); \"the "
      "search's own\" is the CPU per interval less the rate at rest times the interval; memory is "
      "VmHWM of /proc/PID/status, the fleet view's from its wait4.")
    p()
    for folder in folders:
        label, rows = load(folder)
        if not rows:
            continue
        by_sites = {}
        for r in rows:
            by_sites.setdefault(r["sites"], []).append(r)
        command = os.path.join(folder, "command.txt")
        command = open(command).read().strip() if os.path.exists(command) else "python3 bench/reports/fleet_sweep.py run"
        p("%s; as root: `%s`." % (label, command))
        p()
        p("| Sites | Devices | Runs | Complete view, end (its start) | At the broker | One search | Bound: "
          "interval + search + 2 s | Within |")
        p("|---:|---:|---:|---:|---:|---:|---:|---:|")
        for sites in sorted(by_sites):
            rs = by_sites[sites]
            within = sum(1 for r in rs if r.get("complete_view_ended_s") is not None and
                         r["complete_view_ended_s"] <= r["bound_s"])
            p("| %d | %d | %d | %s s (%s s) | %s s | %s s | %s s | %d of %d |"
              % (sites, rs[0]["devices"], len(rs), span([r.get("complete_view_ended_s") for r in rs], "%.1f"),
                 span([r.get("complete_view_started_s") for r in rs], "%.1f"),
                 span([r.get("complete_at_broker_s") for r in rs], "%.1f"),
                 span([r.get("one_search_s") for r in rs], "%.2f"), span([r.get("bound_s") for r in rs], "%.1f"),
                 within, len(rs)))
        p()
        p("| Sites | Messages per search, a site | In all | Bytes per search, a site (topics and payloads) | Until the view was "
          "complete: records, events, status | Agent CPU per interval | At rest | The search's own | "
          "Agent VmHWM | Fleet view: CPU, VmHWM | Broker: CPU over the run, VmHWM |")
        p("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for sites in sorted(by_sites):
            rs = by_sites[sites]
            per = sorted({n for r in rs for n in r.get("per_search_records", [])})
            events = sum(r.get("per_search_events", 0) for r in rs)
            status = sum(r.get("per_search_status", 0) for r in rs)
            first = rs[0]["until_complete"]
            p("| %d | %s records, %d events, %d status | %s | %s | %s | %s ms | %s ms/s (%s %% of a core) | "
              "%s ms | %s KiB | %s ms, %s KiB | %s s, %s KiB |"
              % (sites, "/".join(map(str, per)) or "-", events, status,
                 "/".join(str(n * sites) for n in per) or "-",
                 span([med(r.get("per_search_bytes", [])) for r in rs], "%.0f"),
                 "%d, %d, %d" % (first["records"], first["events"], first["status"]),
                 span([1000 * r["cpu_per_interval_s"] for r in rs if r.get("cpu_per_interval_s") is not None],
                      "%.0f"),
                 span([1000 * r["cpu_rest_per_s"] for r in rs if r.get("cpu_rest_per_s") is not None], "%.2f"),
                 span([100 * r["cpu_rest_per_s"] for r in rs if r.get("cpu_rest_per_s") is not None], "%.2f"),
                 span([1000 * r["cpu_search_extra_s"] for r in rs if r.get("cpu_search_extra_s") is not None],
                      "%.0f"),
                 span([max(r.get("agent_vmhwm_kib", [0])) for r in rs], "%d"),
                 span([1000 * r["view_cpu_s"] for r in rs if r.get("view_cpu_s") is not None], "%.0f"),
                 span([r.get("view_maxrss_kib") for r in rs], "%d"),
                 span([r.get("broker_cpu_s") for r in rs], "%.2f"),
                 span([(r.get("broker_memory_kib") or {}).get("VmHWM") for r in rs], "%d")))
        p()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run")
    r.add_argument("--out", required=True)
    r.add_argument("--build", required=True)
    r.add_argument("--sites", type=int, nargs="+", default=[1, 5, 10, 20])
    r.add_argument("--runs", type=int, default=1)
    r.add_argument("--devices", type=int, default=50)
    r.add_argument("--interval", type=float, default=10)
    r.add_argument("--name", default="vhEflt")
    r.add_argument("--lab-id", default="cf")
    r.add_argument("--cpus")
    s = sub.add_parser("report")
    s.add_argument("folders", nargs="+")
    opts = parser.parse_args()
    if opts.command == "run":
        return run_sweep(opts)
    report(opts.folders)
    return 0


if __name__ == "__main__":
    sys.exit(main())
