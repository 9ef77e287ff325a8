#!/usr/bin/env python3
"""The fleet demo's lab (scripts/demo.sh --fleet): a broker with TLS,
client certificates, a login per site and the ACL, in a namespace of its
own; two sites, each a lab of scripts/lab.sh with simulated devices and a
varnholt-agent; then the fleet as varnholt-discover --fleet shows it, on
standard output. Everything is torn down at the end, also after a failure,
Ctrl-C or the time limit (tests/e2e/fleet/fleetlab.py).

  demo_fleet.py --agent PROG --discover PROG --devsim PROG --dir DIR
                [--name NAME] [--lab-id ID] [--limit SEC] [--json | --csv]
                [--www DIR [--modules DIR] [--screenshot FILE]]

With --www (the dashboard's page as the build stages it), the broker
serves the dashboard on its WebSocket listener too, and its URL is said;
--screenshot FILE saves a picture of it (headless Chromium, driven by
scripts/dashboard_screenshot.js with the build's node_modules, --modules).

NAME (1 to 8 letters or digits) names the lab's namespaces, ID (1 to 7)
the sites' labs (ID and the site's initial); two demos at once need
different ones. Exits 0 when both
sites and all their devices were shown, 1 when they did not appear in
time, 77 without root or a program the lab needs.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "fleet"))

from fleetlab import BASE, BROKER_ADDRESS, PORT, WS_PORT, FleetLab  # noqa: E402

NEEDED = ["ip", "ss", "timeout", "mosquitto", "mosquitto_passwd", "openssl"]

# The sites' networks, in the lab's configuration language (scripts/lab.sh).
SITES = {
    "north": """link office 198.18.70.1/24
device office name="Front desk display" mac=00:1A:2B:3C:4D:01 ip=198.18.70.20 value6=1 value7=2 text8=D-01 text9="Reception, ground floor" value16=20240101
device office name="Meeting room panel" mac=00:1A:2B:3C:4D:02 ip=198.18.70.21 value6=1 value7=3 text8=D-02 text9="Room Oak, first floor" value16=20240315
device office name="Badge reader" mac=00:1A:2B:3C:4D:03 ip=198.18.70.22 value6=4 value7=1 text8=B-07 text9="Main entrance" value16=20230912
""",
    "south": """link plant 198.18.71.1/24
device plant name="Boiler pump" mac=00:1A:2B:3C:5E:10 ip=198.18.71.30 value6=7 value7=1 text8=P-101 text9="Boiler room, level -1" value16=20231130
device plant name="Feed valve" mac=00:1A:2B:3C:5E:11 ip=198.18.71.31 value6=7 value7=2 text8=V-204 text9="Boiler room, level -1" value16=20231130
""",
}
# How often the agents search: short, so that the demo is quick.
INTERVAL = 2


def say(text):
    print("=== " + text, file=sys.stderr, flush=True)


def expected_devices():
    """{site: [MAC as aa:bb:...]} of the configurations above."""
    found = {}
    for site, config in SITES.items():
        macs = [word.split("=", 1)[1].upper() for line in config.splitlines() if line.startswith("device ")
                for word in line.split() if word.startswith("mac=")]
        found[site] = sorted(macs)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--discover", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--name", default="vhdemo")
    parser.add_argument("--lab-id", default="demof")
    parser.add_argument("--limit", type=int, default=300)
    form = parser.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true")
    form.add_argument("--csv", action="store_true")
    parser.add_argument("--www")
    parser.add_argument("--modules")
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    if args.screenshot and not (args.www and args.modules):
        parser.error("--screenshot needs the dashboard: --www and --modules")
    if not (args.name.isalnum() and len(args.name) <= 8) or not (args.lab_id.isalnum() and len(args.lab_id) <= 7):
        parser.error("--name: 1 to 8 letters or digits; --lab-id: 1 to 7")
    if os.geteuid() != 0:
        print("demo: the fleet's lab needs root for its network namespaces", file=sys.stderr)
        return 77
    missing = [p for p in NEEDED if shutil.which(p) is None]
    if missing:
        print("demo: not installed: %s (scripts/install-deps.sh --fleet-demo)" % " ".join(missing), file=sys.stderr)
        return 77

    os.makedirs(args.dir, exist_ok=True)
    lab = FleetLab(args.name, os.path.join(args.dir, "fleet"), args.limit)
    url = "mqtts://%s:%d" % (BROKER_ADDRESS, PORT)
    with lab:
        say("a broker with TLS, a login per site and the ACL; two sites with their devices")
        sites = []
        for name, config in SITES.items():
            # Beside the lab's folder, which up() empties.
            path = os.path.join(args.dir, "site-%s.conf" % name)
            with open(path, "w") as f:
                f.write(config)
            sites.append(lab.add_lab_site(name, args.lab_id + name[0], path, args.devsim))
        lab.make_credentials()
        page = None
        if args.www:
            page = lab.start_broker_websockets(args.www)
            page += "index.html?broker=ws://%s:%d&topic=%s" % (BROKER_ADDRESS, WS_PORT, BASE)
        else:
            lab.start_broker()
        for site in sites:
            say("site %s: varnholt-agent --broker %s --site %s --interval %d" % (site.name, url, site.name, INTERVAL))
            lab.spawn(site.ns, lab.agent_command(args.agent, site, interval=INTERVAL),
                      lab.path("agent-%s.out" % site.name))

        # The reader's login: the password stays in its file.
        reader = ["--username", "reader", "--password-file", lab.path("pw-reader"), "--cafile", lab.path("ca.crt"),
                  "--cert", lab.path("reader.crt"), "--key", lab.path("reader.key")]
        viewer = sites[-1].ns

        def view(*form_args):
            return subprocess.run(["ip", "netns", "exec", viewer, "timeout", "30", args.discover, "--fleet", url] +
                                  reader + list(form_args), capture_output=True, text=True, timeout=40)

        # Until every site is online and every device present (a search
        # takes a second or two, the agents' first connection as long).
        wanted = expected_devices()
        deadline = time.monotonic() + 60
        shown = None
        while time.monotonic() < deadline:
            shown = view("--json")
            if shown.returncode == 0:
                document = json.loads(shown.stdout)
                present = {}
                for device in document.get("devices", []):
                    if device.get("present"):
                        present.setdefault(device.get("site"), []).append(device.get("mac"))
                online = sorted(s.get("site") for s in document.get("sites", []) if s.get("state") == "online")
                if online == sorted(wanted) and {k: sorted(v) for k, v in present.items()} == wanted:
                    break
            time.sleep(1)
        else:
            print("demo: the fleet was not complete after 60 s: %s %s" %
                  (shown.stdout.strip() if shown else "", shown.stderr.strip() if shown else ""), file=sys.stderr)
            print("demo: the agents' messages are in %s" % lab.dir, file=sys.stderr)
            return 1

        form_args = ["--json"] if args.json else ["--csv"] if args.csv else []
        say("the fleet, from site %s: varnholt-discover --fleet %s --username reader --password-file %s "
            "--cafile ... --cert ... --key ...%s" % (sites[-1].name, url, lab.path("pw-reader"),
                                                     "".join(" " + a for a in form_args)))
        done = view(*form_args)
        sys.stdout.write(done.stdout)
        sys.stdout.flush()
        if done.returncode != 0:
            print(done.stderr.strip(), file=sys.stderr)
            return 1
        if page:
            say("the dashboard: %s (reachable from the lab's namespaces, such as %s; log in as reader, "
                "password in %s)" % (page, viewer, lab.path("pw-reader")))
        if page and args.screenshot:
            shot = os.path.abspath(args.screenshot)
            script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dashboard_screenshot.js")
            taken = subprocess.run(["ip", "netns", "exec", viewer, "timeout", "90", "node", script, page, shot,
                                    str(len(SITES)), "reader", lab.path("pw-reader")],
                                   env=dict(os.environ, NODE_PATH=os.path.abspath(args.modules)),
                                   stdin=subprocess.DEVNULL, timeout=120)
            if taken.returncode != 0:
                print("demo: no picture of the dashboard (exit status %d)" % taken.returncode, file=sys.stderr)
                return 1
            say("a picture of the dashboard: " + shot)
    say("the fleet lab is down; the agents' and the broker's logs are in %s" % lab.dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
