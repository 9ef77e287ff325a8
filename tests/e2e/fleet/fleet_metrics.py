#!/usr/bin/env python3
"""The agent's metrics, in a lab of their own (fleetlab.py): one site with
simulated devices and its agent, serving its metrics (--metrics) on the
site's address, and a Prometheus server in the broker's namespace that
scrapes it.

  fleet_metrics.py --name NAME --dir DIR [--limit SEC] --agent PROG --devsim PROG --lab-id ID

The page, read from the site's namespace, passes `promtool check metrics`
and counts the site's devices, its searches and its events; an agent whose
--metrics address is taken, or is none of the machine's, ends with status
2 and says so; and Prometheus' HTTP API gives the agent's device count.

Exits 0 when every check passed, 1 otherwise, 77 (skipped) without root
or a program it needs.
"""
import argparse
import json
import os
import re
import sys
import urllib.parse

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "support"))
sys.path.insert(0, here)

from fleet_check import lab_sites, wait_for  # noqa: E402
from fleetlab import BROKER_ADDRESS, netns_exec, run, run_checks  # noqa: E402

NEEDED = ["ip", "mosquitto", "mosquitto_passwd", "openssl", "ss", "timeout", "promtool", "prometheus"]
METRICS_PORT = 9464
PROMETHEUS_PORT = 9090
# The devices of alpha.conf.
DEVICES = 2

# Fetches a URL with the standard library: run in a namespace of the lab.
FETCH = """import sys, urllib.request
try:
    sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())
except Exception as e:
    sys.exit(str(e))
"""


def fetch(ns, url):
    """The body at URL as read from namespace NS, or None."""
    done = run(netns_exec(ns, ["timeout", "10", sys.executable, "-c", FETCH, url]), check=False, timeout=20)
    return done.stdout if done.returncode == 0 else None


LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


def sample(page, name, **labels):
    """The value of the sample NAME whose labels include LABELS, or None."""
    for line in (page or "").splitlines():
        if line.startswith("#") or not line.startswith(name):
            continue
        key, _, value = line.rpartition(" ")
        metric, _, label_text = key.partition("{")
        if metric == name and all(pair in LABEL.findall(label_text) for pair in labels.items()):
            return float(value)
    return None


def check_metrics(lab, checks, *args):
    parser = argparse.ArgumentParser(prog="fleet_metrics.py")
    for option in ("--agent", "--devsim", "--lab-id"):
        parser.add_argument(option, required=True)
    opts = parser.parse_args(args)
    a, = lab_sites(lab, opts, "alpha")
    address = "%s:%d" % (a.address, METRICS_PORT)
    url = "http://%s/metrics" % address
    lab.spawn(a.ns, lab.agent_command(opts.agent, a) + ["--metrics", address], lab.path("agent-alpha.out"))

    # After the first searches: the devices, a complete search, the
    # connection, and the two "appeared" events acknowledged by the broker.
    def ready():
        page = fetch(a.ns, url)
        return page if (sample(page, "varnholt_agent_devices", site="alpha") == DEVICES and
                        (sample(page, "varnholt_agent_searches_total", site="alpha", outcome="complete") or 0) >= 1 and
                        sample(page, "varnholt_agent_broker_connected", site="alpha") == 1 and
                        (sample(page, "varnholt_agent_events_published_total", site="alpha") or 0) >= DEVICES) else None
    page, took = wait_for(ready, 30)
    checks.check(took is not None, "the agent's page counts its %d devices, a complete search, the connection and "
                 "the published events: %s" % (DEVICES, fetch(a.ns, url)))
    page = page or fetch(a.ns, url) or ""
    checked = run(["promtool", "check", "metrics"], check=False, input=page)
    checks.check(page and checked.returncode == 0 and not (checked.stdout + checked.stderr).strip(),
                 "promtool check metrics accepts the page: %s %s" % (checked.stdout, checked.stderr))
    checks.check("# TYPE varnholt_agent_search_duration_seconds histogram" in page and
                 (sample(page, "varnholt_agent_search_duration_seconds_count", site="alpha") or 0) >= 1,
                 "the search duration is a histogram with the searches counted")

    # An address that cannot be served: status 2 at the start, said.
    for what, taken in (("in use", address), ("of no interface", "198.18.99.9:%d" % METRICS_PORT)):
        done = run(netns_exec(a.ns, ["timeout", "20"] + lab.agent_command(opts.agent, a) +
                              ["--port", "10002", "--metrics", taken]), check=False, timeout=30)
        checks.check(done.returncode == 2 and "cannot listen on " + taken in done.stderr,
                     "an agent whose --metrics address is %s ends with 2: %d %s" %
                     (what, done.returncode, done.stderr.strip()))

    # Prometheus in the broker's namespace scrapes the site's agent.
    config = lab.path("prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "scrape_configs:\n  - job_name: varnholt-agent\n"
                "    static_configs:\n      - targets: ['%s']\n" % address)
    server = "%s:%d" % (BROKER_ADDRESS, PROMETHEUS_PORT)
    lab.spawn(lab.broker_ns, ["prometheus", "--config.file=" + config,
                              "--storage.tsdb.path=" + lab.path("prometheus-data"),
                              "--web.listen-address=" + server], lab.path("prometheus.out"))
    query = "http://%s/api/v1/query?%s" % (server, urllib.parse.urlencode({"query": "varnholt_agent_devices"}))

    def answered():
        try:
            result = json.loads(fetch(lab.broker_ns, query) or "{}").get("data", {}).get("result", [])
        except ValueError:
            return None
        return [r for r in result if r.get("metric", {}).get("site") == "alpha" and
                r.get("metric", {}).get("instance") == address and r.get("value", [0, ""])[1] == str(DEVICES)]
    found, took = wait_for(answered, 60)
    checks.check(took is not None, "Prometheus' API gives the agent's %d devices: %s" %
                 (DEVICES, fetch(lab.broker_ns, query)))
    if took is not None:
        checks.note("Prometheus answered with the device count %.1f s after it started" % took)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--limit", type=int, default=300)
    args, rest = parser.parse_known_args()
    return run_checks(args.name, args.dir, args.limit, NEEDED, lambda lab, checks: check_metrics(lab, checks, *rest))


if __name__ == "__main__":
    sys.exit(main())
