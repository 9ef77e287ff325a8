#!/usr/bin/env python3
"""The dashboard in a real browser, in the fleet's lab (fleetlab.py): the
broker with its TLS listener and a WebSocket listener that serves the
dashboard's page, two sites with simulated devices and an agent each,
and a publisher's login of the test's own; then node's test runner drives
headless Chromium (puppeteer-core) through dashboard/tests/browser.test.js
from site beta's namespace.

  dashboard_check.py --name NAME --dir DIR [--limit SEC] --agent PROG --devsim PROG
                     --lab-id ID --www DIR --modules DIR [--screenshot FILE]

--www: the page as the build stages it for installation (dashboard/www of
the build tree); --modules: the build's node_modules (puppeteer-core);
--screenshot: where the picture of the page goes (default DIR/dashboard.png).
Exits 0 when every case passed, 1 otherwise, 77 (skipped) without root, a
program it needs (chromium, node, the broker's), or the page (the build
had no npm).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fleetlab import BASE, BROKER_ADDRESS, WS_PORT, WSS_PORT, run_checks  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
NEEDED = ["ip", "mosquitto", "mosquitto_passwd", "openssl", "ss", "timeout", "node"]
INTERVAL, KEEPALIVE = 2, 5


def chromium():
    return os.environ.get("VARNHOLT_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")


def check_dashboard(lab, checks, opts):
    sites = [lab.add_lab_site(name, opts.lab_id + name[0], os.path.join(HERE, name + ".conf"), opts.devsim)
             for name in ("alpha", "beta")]
    lab.make_credentials()
    # The test's own publisher of records, hostile ones among them.
    lab.add_login("loader", BASE + "/#")
    page = lab.start_broker_websockets(opts.www, tls_port=WSS_PORT)
    agents = {}
    for site in sites:
        agents[site.name] = lab.spawn(site.ns, lab.agent_command(opts.agent, site, interval=INTERVAL,
                                                                 keepalive=KEEPALIVE),
                                      lab.path("agent-%s.out" % site.name))
    ws = "ws://%s:%d" % (BROKER_ADDRESS, WS_PORT)
    description = {
        "page": page + "index.html?broker=" + ws + "&topic=" + BASE,
        "broker": ws,
        # The broker's TLS WebSocket, whose certificate (of the lab's CA) the
        # browser is told to trust by its key.
        "tlsBroker": "wss://%s:%d" % (BROKER_ADDRESS, WSS_PORT),
        "brokerSpki": lab.broker_spki(),
        "base": BASE,
        "interval": INTERVAL,
        "keepalive": KEEPALIVE,
        "reader": {"username": "reader", "passwordFile": lab.path("pw-reader")},
        "loader": {"username": "loader", "passwordFile": lab.path("pw-loader")},
        "chromium": chromium(),
        "screenshot": opts.screenshot or lab.path("dashboard.png"),
        "sites": [{"name": s.name, "lab": lab._lab_cmd(s.lab_id, s.lab_dir), "agent": agents[s.name].pid}
                  for s in sites],
    }
    with open(lab.path("dashboard-lab.json"), "w") as f:
        json.dump(description, f, indent=1)
    env = dict(os.environ, NODE_PATH=opts.modules, VARNHOLT_DASHBOARD_LAB=lab.path("dashboard-lab.json"))
    viewer = sites[-1].ns
    cmd = ["ip", "netns", "exec", viewer, "timeout", str(max(30, opts.limit - 60)), "node", "--test",
           "--test-reporter=spec", os.path.join(SOURCE, "dashboard", "tests", "browser.test.js")]
    done = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, timeout=opts.limit)
    checks.check(done.returncode == 0, "the browser's cases pass (node --test exited with %d)" % done.returncode)
    shot = description["screenshot"]
    checks.check(os.path.exists(shot), "the run saved a picture of the page: " + shot)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--limit", type=int, default=200)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--lab-id", required=True)
    parser.add_argument("--www", required=True)
    parser.add_argument("--modules", required=True)
    parser.add_argument("--screenshot")
    opts = parser.parse_args()
    if not os.path.exists(os.path.join(opts.www, "index.html")):
        print("skipped: the build has no dashboard (%s): npm was missing or npm ci failed" % opts.www)
        return 77
    if not os.path.isdir(os.path.join(opts.modules, "puppeteer-core")):
        print("skipped: no puppeteer-core in %s (npm ci)" % opts.modules)
        return 77
    if not chromium():
        print("skipped: chromium is not installed (scripts/install-deps.sh)")
        return 77
    return run_checks(opts.name, opts.dir, opts.limit, NEEDED, lambda lab, checks: check_dashboard(lab, checks, opts))


if __name__ == "__main__":
    sys.exit(main())
