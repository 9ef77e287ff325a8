#!/usr/bin/env python3
"""The fleet's checks in a lab of their own (fleetlab.py): a broker with
TLS, client certificates, a password file and an ACL, and site namespaces
that reach it.

  fleet_check.py --name NAME --dir DIR [--limit SEC] CHECK [ARGS...]

CHECK:
  agent --agent PROG --devsim PROG --tool PROG --lab-id ID
           two sites with devices (labs of scripts/lab.sh), an agent each:
           their records and status, a device that leaves, a forged site,
           the passwords kept out of argv and logs, the status's heartbeat,
           a clean stop, SIGKILL and the last will (their fields), and the
           events as the reader received them.
  faults --agent PROG --devsim PROG --lab-id ID [--cut SEC]
           the broker restarted with its database (a device leaves
           meanwhile) and without it, then one site cut off for SEC
           seconds (30): the fleet complete again, the other site online,
           and every event in order at a persistent QoS 1 reader.
  delivery --agent PROG --devsim PROG --tool PROG --lab-id ID
           one site whose agent keeps 3 events and forgets a device 8 s
           after it left: a change, the site cut off while 8 events come
           (the newest arrive in order, the rest counted in the status and
           said), a device that leaves, is deleted and no longer in the
           fleet view, and one that appears.
  bridge --agent PROG --devsim PROG --tool PROG --lab-id ID
           a site broker in the site's namespace bridged to the central
           one over TLS with the site's login: the site's agent publishes
           to it, the fleet view on the central broker sees the site.
  failures --agent PROG
           TLS files that cannot be used (status 2 at the start), the
           commonest mistakes of a deployment each said once with its
           cause, a site's records of a run before read back (what left
           meanwhile marked gone, a malformed one skipped), a fake broker
           sending a 256 MB PUBLISH header, and two agents for one site
           (one ends with status 4, the other's status kept).
  broker   the broker's own rules: each site's login writes its own
           records only, the reader reads them all, and a client without
           a login, with a wrong password or with a certificate of another
           CA is refused.

Exits 0 when every check passed, 1 otherwise, 77 (skipped) without root
or a program it needs.
"""
import argparse
import csv
import io
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fleetlab import BASE, BROKER_ADDRESS, PORT, netns_exec, run, run_checks  # noqa: E402
from labkit import TRICKLE  # noqa: E402

NEEDED = ["ip", "mosquitto", "mosquitto_pub", "mosquitto_sub", "mosquitto_passwd", "openssl",
          "nft", "ss", "timeout"]


def site_options(check, args, tool=True, extra=None):
    """The options of a check whose sites have simulated devices and an
    agent each: --agent, --devsim, --lab-id, and --tool unless TOOL is
    false; EXTRA(parser) adds the check's own."""
    parser = argparse.ArgumentParser(prog="fleet_check.py " + check)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--lab-id", required=True)
    if tool:
        parser.add_argument("--tool", required=True)
    if extra:
        extra(parser)
    return parser.parse_args(args)


def lab_sites(lab, opts, *names):
    """The sites NAMES, each with the devices of NAME.conf of this folder;
    then the credentials and the broker (with persistence)."""
    here = os.path.dirname(os.path.abspath(__file__))
    sites = [lab.add_lab_site(name, opts.lab_id + name[0], os.path.join(here, name + ".conf"), opts.devsim)
             for name in names]
    lab.make_credentials()
    lab.start_broker(persistence=True)
    return sites


def check_broker(lab, checks, *args):
    parser = argparse.ArgumentParser(prog="fleet_check.py broker")
    parser.add_argument("--tool")
    opts = parser.parse_args(args)
    a = lab.add_site("alpha")
    b = lab.add_site("beta")
    lab.make_credentials()
    lab.start_broker()

    own = lab.publish(a.ns, a, "%s/alpha/status" % BASE, '{"state":"online"}')
    checks.check(own.returncode == 0, "alpha may write its own status: %s" % own.stderr.strip())
    theirs = lab.publish(b.ns, b, "%s/beta/status" % BASE, '{"state":"online"}')
    checks.check(theirs.returncode == 0, "beta may write its own status: %s" % theirs.stderr.strip())
    # The broker acknowledges a refused publish under MQTT 3.1.1 and drops
    # it: the proof is what a reader finds afterwards.
    lab.publish(a.ns, a, "%s/beta/status" % BASE, '{"state":"forged"}')
    lab.publish(a.ns, a, "%s/beta/devices/025648000001" % BASE, '{"forged":true}')
    found, done = lab.read_retained(b.ns, "%s/#" % BASE)
    checks.check(done.returncode in (0, 27), "the reader reads the fleet: %s" % done.stderr.strip())
    checks.check(found.get("%s/alpha/status" % BASE) == '{"state":"online"}',
                 "alpha's status is read back: %s" % found)
    checks.check(found.get("%s/beta/status" % BASE) == '{"state":"online"}',
                 "beta's status is not changed by alpha's login: %s" % found)
    checks.check("%s/beta/devices/025648000001" % BASE not in found,
                 "alpha's login cannot add a record under beta: %s" % found)

    # A site's login reads its own subtree only.
    peek, _ = lab.read_retained(a.ns, "%s/#" % BASE, wait=2, who=a)
    checks.check(list(peek) == ["%s/alpha/status" % BASE], "a site's login reads its own subtree only: %s" % peek)

    refusals = [
        ("no login", None, "site", None),
        ("a wrong password", a, "site", "0" * 32),
        ("a certificate of another CA", a, "foreign", None),
        ("no client certificate", a, None, None),
    ]
    for what, who, cert, password in refusals:
        done = lab.publish(a.ns, who, "%s/alpha/status" % BASE, '{"state":"intruder"}',
                           cert=cert, password=password, timeout=10)
        checks.check(done.returncode != 0, "a client with %s is refused" % what)
    found, _ = lab.read_retained(b.ns, "%s/alpha/status" % BASE)
    checks.check(found.get("%s/alpha/status" % BASE) == '{"state":"online"}',
                 "no refused client changed alpha's status: %s" % found)

    # The passwords stay off every command line and out of every log.
    secrets = [s.password for s in lab.sites] + [lab.reader_password]
    for path in (lab.broker_path("broker.log"), lab.path("broker.out")):
        name = os.path.basename(path)
        text = open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""
        checks.check(not any(p in text for p in secrets), "no password in %s" % name)

    if opts.tool:
        check_view_records(lab, checks, opts.tool, a, b)
        check_view_failures(lab, checks, opts.tool, a, b)


# Texts that a terminal would act on: a clear screen, colours, a
# right-to-left override, DEL, a C1 control, an isolate, a quote.
HOSTILE = "\x1b[2J\x1b[31mRed\u202eabc\x7f\u0085\u2066x\""


def raw_control(data):
    """The first character of DATA (bytes, UTF-8) that a terminal acts on:
    a C0 control but the line feed, DEL, a C1 control, a bidirectional
    control; None when there is none."""
    for c in data.decode("utf-8", errors="replace"):
        o = ord(c)
        if (o < 0x20 and c != "\n") or 0x7f <= o <= 0x9f or o in (0x061c, 0x200e, 0x200f) or \
                0x202a <= o <= 0x202e or 0x2066 <= o <= 0x2069:
            return "U+%04X" % o
    return None


def json_or_none(line):
    try:
        return json.loads(line)
    except ValueError:
        return None


def view_command(lab, tool, ns, *extra, url=None, login=True, cert=True, cafile=None):
    """The fleet view from namespace NS with the reader's login (without
    it, or without its certificate, on request)."""
    cmd = ["ip", "netns", "exec", ns, "timeout", "60", tool, "--fleet",
           url or "mqtts://%s:%d" % (BROKER_ADDRESS, PORT), "--cafile", cafile or lab.path("ca.crt")]
    if login:
        cmd += ["--username", "reader", "--password-file", lab.path("pw-reader")]
    if cert:
        cmd += ["--cert", lab.path("reader.crt"), "--key", lab.path("reader.key")]
    return cmd + list(extra)


def check_view_records(lab, checks, tool, a, b):
    """Hostile retained records and events, published with the sites' own
    logins: the fleet view skips each bad one with a warning naming its
    topic, in every form, never crashes, hands the terminal no control,
    keeps the site and the MAC of the topic, and stays small for a 1 MB
    name."""
    forged = {"site": "beta", "mac": "02:56:48:00:00:99", "present": True}
    for key in ("name", "ip", "text8", "text9", "first_seen", "last_seen"):
        forged[key] = HOSTILE
    big = lab.path("big-record.json")
    with open(big, "w") as f:
        json.dump({"present": True, "name": "N" * (1 << 20)}, f)
    bad = {"alpha/devices/025648000001": "not json", "alpha/devices/025648000002": "{}",
           "alpha/devices/025648000003": "[1,2,3]", "alpha/devices/025648000004": '{"present":"yes"}',
           "alpha/devices/025648000006": None, "beta/status": "x"}
    for level, payload in bad.items():
        who = a if level.startswith("alpha/") else b
        lab.publish(who.ns, who, "%s/%s" % (BASE, level), payload, file=None if payload else big)
    lab.publish(a.ns, a, "%s/alpha/devices/025648000005" % BASE, json.dumps(forged))
    lab.publish(a.ns, a, "%s/alpha/status" % BASE,
                json.dumps({"state": "offline", "since": None, "cause": HOSTILE, "online_since": HOSTILE,
                            "version": HOSTILE}))
    lab.publish(b.ns, b, "%s/beta/devices/025648000010" % BASE, '{"present": true, "name": "Good"}')

    shown = {}
    for form in ("table", "--json", "--csv"):
        done = subprocess.run(view_command(lab, tool, b.ns, *([] if form == "table" else [form])),
                              capture_output=True, timeout=70)
        shown[form] = done
        err = done.stderr.decode("utf-8", errors="replace")
        checks.check(done.returncode == 0, "the fleet view (%s) survives hostile records: status %d, %s" %
                     (form, done.returncode, err[-300:]))
        checks.check(len(done.stdout) < 20000, "the fleet view (%s) stays small: %d bytes" % (form, len(done.stdout)))
        if form != "--csv":
            checks.check(raw_control(done.stdout) is None, "the fleet view (%s) hands the terminal no control: %s" %
                         (form, raw_control(done.stdout)))
        checks.check(all(err.count("%s/%s:" % (BASE, level)) == 1 for level in bad),
                     "the fleet view (%s) names each bad record once on standard error: %s" % (form, err))
        checks.check("alpha/devices/025648000005" in err and "the topic's is shown" in err,
                     "the fleet view (%s) says that a payload's site and MAC were overridden" % form)
    try:
        document = json.loads(shown["--json"].stdout)
    except ValueError:
        document = {}
    listed = sorted(((d.get("site"), d.get("mac"), d.get("name")) for d in document.get("devices", [])), key=repr)
    checks.check(listed == [("alpha", "02:56:48:00:00:05", HOSTILE), ("beta", "02:56:48:00:00:10", "Good")],
                 "the JSON holds the good records, with the site and MAC of their topics: %s" % listed)
    devices = {d.get("site"): d for d in document.get("devices", [])}
    checks.check((devices.get("alpha") or {}).get("present") is False and
                 (devices.get("beta") or {}).get("present") is False,
                 "devices of an offline site or one without a status are not present: %s" % devices)
    csv.field_size_limit(1 << 26)  # the name of 1 MB, had the view kept it
    rows = list(csv.reader(io.StringIO(shown["--csv"].stdout.decode("utf-8", errors="replace"), newline="")))
    checks.check(len(rows) == 3 and [r[:3] for r in rows[1:]] == [["alpha", HOSTILE, "02:56:48:00:00:05"],
                                                                    ["beta", "Good", "02:56:48:00:00:10"]],
                 "the CSV holds the same records and characters: %s" % rows)
    table = shown["table"].stdout.decode("utf-8", errors="replace")
    checks.check("\\x1B[2J\\x1B[31mRed\\u{202E}abc" in table and "site alpha: offline" in table,
                 "the table shows the texts escaped and the site offline: %s" % table)

    # The watch, in both forms: an event with a forged site, the sites'
    # changes of state, and the view's own reconnection.
    logs = {form: lab.path("watch-%s.out" % form) for form in ("table", "json")}
    watchers = [lab.spawn(b.ns, view_command(lab, tool, b.ns, "--watch", "1", *(["--json"] if form == "json" else [])),
                          log) for form, log in logs.items()]
    wait_for(lambda: all("site beta" in open(log, errors="replace").read() or '"sites"' in open(log).read()
                         for log in logs.values()), 15)
    event = dict(forged, time="2026-12-25T21:05:09.250Z", event="appeared")
    lab.publish(a.ns, a, "%s/alpha/events" % BASE, json.dumps(event), retain=False)
    lab.publish(b.ns, b, "%s/beta/status" % BASE, '{"state": "online", "since": "2026-12-25T21:05:00.000Z"}')
    lab.publish(a.ns, a, "%s/alpha/status" % BASE, '{"state": "online", "since": "2026-12-25T21:05:00.000Z"}')
    wait_for(lambda: open(logs["json"]).read().count("site_online") >= 2, 10)
    lab.stop_broker()
    time.sleep(1)
    lab.start_broker(persistence=False)
    wait_for(lambda: all("connected to the broker again" in open(log).read() or "broker_connected" in open(log).read()
                         for log in logs.values()), 15)
    for watcher in watchers:
        watcher.send_signal(signal.SIGTERM)
        watcher.wait(10)
    for form, log in logs.items():
        data = open(log, "rb").read()
        text = data.decode("utf-8", errors="replace")
        checks.check(raw_control(data) is None, "the watch (%s) hands the terminal no control: %s" %
                     (form, raw_control(data)))
        checks.check(len(data) < 20000, "the watch (%s) stays small: %d bytes" % (form, len(data)))
        if form == "json":
            lines = [x for x in map(json_or_none, text.splitlines()) if isinstance(x, dict)]
            kinds = [(x.get("site"), x.get("event")) for x in lines]
            checks.check(("alpha", "appeared") in kinds and ("beta", "appeared") not in kinds and
                         ("alpha", "site_online") in kinds and ("beta", "site_online") in kinds and
                         (None, "broker_lost") in kinds and (None, "broker_connected") in kinds,
                         "the JSON watch has the event under its topic's site, the sites coming online and the "
                         "view's reconnection: %s" % kinds)
        else:
            checks.check("alpha + 02:56:48:00:00:99" in text or "alpha + " in text, "the watch shows the event: %s" % text)
            checks.check("site beta: online since" in text and "site alpha: online since" in text and
                         "the connection to the broker was lost" in text and "connected to the broker again" in text,
                         "the table watch has the sites' changes and the reconnection as lines: %s" % text)


# A broker that takes every login and refuses every subscription, as an
# access control that refuses by the SUBACK does (MQTT 3.1.1: 0x80).
REFUSING_BROKER = r"""
import socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((sys.argv[1], int(sys.argv[2])))
server.listen(4)
for _ in range(20):
    client, _ = server.accept()
    client.settimeout(10)
    data = b""
    try:
        while True:
            chunk = client.recv(4096)
            if not chunk:
                break
            data += chunk
            while len(data) >= 2:
                length, shift, at = 0, 0, 1
                while at < len(data) and data[at] & 0x80:
                    length |= (data[at] & 0x7F) << shift
                    shift, at = shift + 7, at + 1
                if at >= len(data):
                    break
                length |= data[at] << shift
                at += 1
                if len(data) < at + length:
                    break
                kind, body, data = data[0] >> 4, data[at:at + length], data[at + length:]
                if kind == 1:
                    client.sendall(b"\x20\x02\x00\x00")
                elif kind == 8:
                    topics, i = 0, 2
                    while i < len(body):
                        i += 2 + ((body[i] << 8) | body[i + 1]) + 1
                        topics += 1
                    client.sendall(bytes([0x90, 2 + topics]) + body[:2] + b"\x80" * topics)
                elif kind == 12:
                    client.sendall(b"\xd0\x00")
    except OSError:
        pass
    client.close()
"""


def check_view_failures(lab, checks, tool, a, b):
    """The fleet view's failures, each an error with its reason and status
    1 within --timeout (3 s): a wrong CA, no client certificate, mqtt:// to
    the TLS port, a refused port, a broker that drops every packet, a
    refused subscription; and a login that may read nothing is told that
    the view read no record."""
    script = lab.path("refusing_broker.py")
    with open(script, "w") as f:
        f.write(REFUSING_BROKER)
    lab.spawn(lab.broker_ns, ["python3", script, BROKER_ADDRESS, "1884"], lab.path("refusing_broker.out"))
    # Every packet to port 8899 dropped: a connection that never answers.
    run_in = ["ip", "netns", "exec", lab.broker_ns, "nft", "-f", "-"]
    subprocess.run(run_in, input="table inet blackhole {\n  chain i { type filter hook input priority 0; "
                   "tcp dport 8899 drop; }\n}\n", text=True, check=True, timeout=20)
    wait_for(lambda: subprocess.run(["ip", "netns", "exec", lab.broker_ns, "ss", "-Hltn", "sport = :1884"],
                                    capture_output=True, text=True).stdout.strip(), 10, 0.1)
    host = BROKER_ADDRESS
    cases = [
        ("a CA that did not sign the broker's certificate", dict(cafile=lab.path("foreign.crt")), 1,
         "certificate verify failed"),
        ("no client certificate", dict(cert=False), 1, "cannot connect to the broker"),
        ("mqtt:// to the TLS port", dict(url="mqtt://%s:%d" % (host, PORT)), 1, "closed the connection"),
        ("a port where nothing listens", dict(url="mqtts://%s:8884" % host), 1, "Connection refused"),
        ("a broker that drops every packet", dict(url="mqtts://%s:8899" % host), 1, "within the timeout"),
        ("a refused subscription", dict(url="mqtt://%s:1884" % host), 1, "refused the subscription"),
        ("a login that may read nothing", dict(login=False, cert=False), None, None),
    ]
    for what, options, status, reason in cases:
        if what == "a login that may read nothing":
            # Site alpha's own login: the ACL grants its subscription and
            # withholds every record.
            cmd = view_command(lab, tool, a.ns, "--timeout", "3", "--quiet", "1", login=False, cert=False)
            cmd += ["--username", "alpha", "--password-file", a.password_file(), "--cert", a.cert(), "--key", a.key()]
        else:
            cmd = view_command(lab, tool, b.ns, "--timeout", "3", **options)
        started = time.monotonic()
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=70)
        took = time.monotonic() - started
        checks.note("%s: status %d after %.1f s: %s" % (what, done.returncode, took, done.stderr.strip()))
        if status is None:
            checks.check(done.returncode == 0 and "no record came from the broker" in done.stderr and
                         "may not read it" in done.stderr,
                         "%s: the view says it read no record, and why that may be: %d %s" %
                         (what, done.returncode, done.stderr.strip()))
            continue
        checks.check(done.returncode == status and reason in done.stderr and took < 10,
                     "%s: status %d, the reason said, within the timeout: %d after %.1f s, %s" %
                     (what, status, done.returncode, took, done.stderr.strip()))


def wait_for(condition, limit, step=0.5):
    """Polls CONDITION until it gives a true value or LIMIT seconds pass;
    the value and the seconds it took (None for the time when it never did)."""
    started = time.monotonic()
    while True:
        value = condition()
        if value:
            return value, time.monotonic() - started
        if time.monotonic() - started > limit:
            return value, None
        time.sleep(step)


def fleet(lab, ns):
    found, _ = lab.read_retained(ns, "%s/#" % BASE, wait=1)
    return {topic: json.loads(payload) if payload else None for topic, payload in found.items()}


def check_agent(lab, checks, *args):
    opts = site_options("agent", args)
    reader_login = ["--username", "reader", "--password-file", lab.path("pw-reader"), "--cafile", lab.path("ca.crt"),
                    "--cert", lab.path("reader.crt"), "--key", lab.path("reader.key")]
    url = "mqtts://%s:%d" % (BROKER_ADDRESS, PORT)

    def view_of(*extra, raw=False):
        """The fleet view, as the tool gives it from site beta's namespace
        (RAW: its bytes, line ends as written)."""
        return subprocess.run(["ip", "netns", "exec", b.ns, "timeout", "30", opts.tool, "--fleet", url] +
                              reader_login + list(extra), capture_output=True, text=not raw, timeout=40)
    a, b = lab_sites(lab, opts, "alpha", "beta")
    interval, keepalive = 2, 5
    events_log = lab.path("events.txt")
    lab.subscribe(b.ns, "%s/+/events" % BASE, events_log, "fleet-test-events")
    logs = {s.name: lab.path("agent-%s.out" % s.name) for s in (a, b)}
    agents = {s.name: lab.spawn(s.ns, lab.agent_command(opts.agent, s, interval=interval, keepalive=keepalive),
                                logs[s.name]) for s in (a, b)}
    devices = {"alpha": ["025648006001", "025648006002"], "beta": ["025648006101"]}

    def complete():
        view = fleet(lab, b.ns)
        for site, macs in devices.items():
            status = view.get("%s/%s/status" % (BASE, site)) or {}
            if status.get("state") != "online":
                return None
            for mac in macs:
                record = view.get("%s/%s/devices/%s" % (BASE, site, mac))
                if not record or record.get("present") is not True:
                    return None
        return view

    view, took = wait_for(complete, 30)
    checks.check(took is not None, "both sites and their devices are published: %s" % view)
    if view:
        pump = view["%s/alpha/devices/025648006001" % BASE]
        checks.check(pump.get("name") == "Pump" and pump.get("text9") == "Hall A" and
                     pump.get("ip") == "198.18.60.11", "the record holds the device's fields: %s" % pump)
        checks.check(all(k in pump for k in ("first_seen", "last_seen", "present")),
                     "the record has first_seen, last_seen and present: %s" % pump)
        status = view["%s/alpha/status" % BASE]
        checks.check(any(x.get("address") == "198.18.60.1" for x in status.get("adapters", [])),
                     "the status lists the site's adapters: %s" % status)
        checks.check(status.get("devices") == 2 and status.get("interval") == interval and
                     status.get("last_search_complete") is True and status.get("heartbeat", "") >=
                     status.get("last_search", "~") and status.get("since") and status.get("host") and
                     isinstance(status.get("pid"), int), "the status is a heartbeat: %s" % status)

    # The tool's fleet view: every device with its site, in each form.
    shown = view_of("--json")
    checks.check(shown.returncode == 0, "the fleet view runs: %s" % shown.stderr.strip())
    document = json.loads(shown.stdout) if shown.returncode == 0 else {}
    listed = sorted((d.get("site"), d.get("mac"), d.get("present")) for d in document.get("devices", []))
    checks.check(listed == [("alpha", "02:56:48:00:60:01", True), ("alpha", "02:56:48:00:60:02", True),
                            ("beta", "02:56:48:00:61:01", True)], "the fleet view lists the devices by site: %s" % listed)
    checks.check(document.get("complete") is True and
                 sorted((x.get("site"), x.get("state")) for x in document.get("sites", [])) ==
                 [("alpha", "online"), ("beta", "online")], "the fleet view gives the sites' status: %s" % document)
    table = view_of().stdout
    checks.check(len([line for line in table.splitlines() if line.startswith(("alpha ", "beta "))]) == 3 and
                 "site beta: online" in table, "the table lists the devices and sites: %s" % table)
    csv_rows = view_of("--csv", raw=True).stdout.decode().split("\r\n")
    checks.check(csv_rows[0].startswith("site,name,mac,ip") and len([r for r in csv_rows[1:] if r]) == 3,
                 "the CSV has a header and a row per device: %s" % csv_rows)
    refused = subprocess.run(["ip", "netns", "exec", b.ns, "timeout", "30", opts.tool, "--fleet", url,
                              "--cafile", lab.path("ca.crt"), "--cert", lab.path("reader.crt"),
                              "--key", lab.path("reader.key")], capture_output=True, text=True, timeout=40)
    checks.check(refused.returncode != 0 and "refused" in refused.stderr,
                 "the fleet view without a login is refused: %s" % refused.stderr.strip())
    watch_log = lab.path("fleet-watch.out")
    lab.spawn(b.ns, [opts.tool, "--fleet", url, "--watch", "1", "--json"] + reader_login, watch_log)

    # A device leaves: two missed searches, then the record says so.
    lab.lab(a, "device", "stop", "Valve")
    left, took = wait_for(lambda: (fleet(lab, b.ns).get("%s/alpha/devices/025648006002" % BASE) or {})
                          .get("present") is False, 3 * interval + 10)
    checks.check(took is not None, "the device that left is published as not present")
    if took is not None:
        checks.note("a device's leaving was published %.1f s after it stopped (interval %d s)" % (took, interval))

    watched, _ = wait_for(lambda: [json.loads(line) for line in open(watch_log).read().splitlines()
                                   if line.startswith('{"time"') and '"left"' in line], 10)
    checks.check(watched and watched[0].get("site") == "alpha" and watched[0].get("mac") == "02:56:48:00:60:02",
                 "the fleet view's --watch prints the site's event: %s" % watched)

    # Site alpha's login, under beta's name: the broker drops what it writes.
    forger = lab.spawn(a.ns, lab.agent_command(opts.agent, b, login=a, interval=interval, port=10002),
                       lab.path("agent-forger.out"))
    time.sleep(3 * interval)
    forger.terminate()
    forger.wait(10)
    view = fleet(lab, b.ns)
    forged = [t for t in view if t.startswith("%s/beta/devices/" % BASE) and t.rsplit("/", 1)[1] in devices["alpha"]]
    checks.check(not forged, "alpha's login published no record under beta: %s" % forged)
    shown = view_of("--json")
    beta_macs = [d.get("mac") for d in json.loads(shown.stdout or "{}").get("devices", []) if d.get("site") == "beta"]
    checks.check(beta_macs == ["02:56:48:00:61:01"], "the fleet view shows only beta's own device: %s" % beta_macs)
    beta_status = view.get("%s/beta/status" % BASE) or {}
    checks.check(beta_status.get("state") == "online" and
                 any(x.get("address") == "198.18.61.1" for x in beta_status.get("adapters", [])),
                 "beta's status is still its own agent's: %s" % beta_status)

    # An agent whose standard output is gone ends with 3, a failure that a
    # service manager restarts (again alpha's login under beta's name, so
    # that the broker keeps nothing of it).
    closed = subprocess.Popen(netns_exec(a.ns, lab.agent_command(opts.agent, b, login=a, interval=interval,
                                                                 port=10003)),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    closed.stdout.close()
    try:
        status = closed.wait(30)
    except subprocess.TimeoutExpired:
        closed.kill()
        status = closed.wait(10)
    checks.check(status == 3, "an agent that cannot write its events ends with 3: %s" % status)

    # The passwords: in no process's arguments, no log, no output.
    secrets = [s.password for s in lab.sites] + [lab.reader_password]
    argv_hits = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        argv_hits += [pid for p in secrets if p in cmdline]
    checks.check(not argv_hits, "no password in any process's arguments: %s" % argv_hits)

    # A clean stop publishes offline; SIGKILL leaves it to the last will.
    agents["alpha"].terminate()
    agents["alpha"].wait(15)
    offline = lambda site: (fleet(lab, b.ns).get("%s/%s/status" % (BASE, site)) or {}).get("state") == "offline"
    _, took = wait_for(lambda: offline("alpha"), 10)
    checks.check(took is not None, "a clean stop publishes the offline status")
    stopped = fleet(lab, b.ns).get("%s/alpha/status" % BASE) or {}
    checks.check(stopped.get("cause") == "stopped" and stopped.get("since") == stopped.get("heartbeat") and
                 stopped.get("online_since") and len(stopped.get("instance", "")) == 16 and
                 stopped.get("last_search") and stopped.get("interval") == interval,
                 "the clean stop's status: cause, since, online_since and the heartbeat's fields: %s" % stopped)
    child = subprocess.run(["pgrep", "-P", str(agents["beta"].pid)], capture_output=True, text=True).stdout.split()
    checks.check(len(child) == 1, "the beta agent's process is found: %s" % child)
    killed_at = time.monotonic()
    for pid in child:
        os.kill(int(pid), signal.SIGKILL)
    _, _ = wait_for(lambda: offline("beta"), 3 * keepalive, step=0.2)
    took = time.monotonic() - killed_at
    checks.check(offline("beta") and took <= 1.5 * keepalive + 2,
                 "after SIGKILL the last will sets beta offline within 1.5 x keep-alive (+2 s): %.1f s" % took)
    checks.note("offline by the last will %.1f s after SIGKILL (keep-alive %d s)" % (took, keepalive))
    will = fleet(lab, b.ns).get("%s/beta/status" % BASE) or {}
    checks.check(will.get("since", "") is None and will.get("cause") == "connection lost" and
                 will.get("online_since") and will.get("pid") == int(child[0]),
                 "the last will: since null, cause, online_since, the agent's pid: %s" % will)
    agents["beta"].wait(10)

    # The events: what alpha's agent wrote, the reader received, in order.
    time.sleep(1)
    written = [line for line in open(logs["alpha"]).read().splitlines() if line.startswith("{")]
    received = [line.split(" ", 1)[1] for line in open(events_log).read().splitlines()
                if line.startswith("%s/alpha/events " % BASE)]
    checks.check(len(written) >= 3, "alpha's agent wrote its events: %s" % written)
    checks.check(received == written, "the reader received alpha's events in order: %s vs %s" % (received, written))
    kinds = [json.loads(line)["event"] for line in written]
    checks.check(kinds.count("appeared") == 2 and kinds.count("left") == 1, "appeared twice, left once: %s" % kinds)
    for path in list(logs.values()) + [events_log, watch_log, lab.path("agent-forger.out"), lab.broker_path("broker.log")]:
        text = open(path, encoding="utf-8", errors="replace").read()
        checks.check(not any(p in text for p in secrets), "no password in %s" % os.path.basename(path))


def first_copies(lines):
    """LINES without the copies that QoS 1 may deliver twice."""
    seen, out = set(), []
    for line in lines:
        if line not in seen:
            seen.add(line)
            out.append(line)
    return out


def check_faults(lab, checks, *args):
    opts = site_options("faults", args, tool=False,
                        extra=lambda parser: parser.add_argument("--cut", type=int, default=30))
    a, b = lab_sites(lab, opts, "alpha", "beta")
    interval, keepalive = 2, 5
    events_log = lab.path("events.txt")
    lab.subscribe(a.ns, "%s/+/events" % BASE, events_log, "fleet-test-events")
    logs = {s.name: lab.path("agent-%s.out" % s.name) for s in (a, b)}
    for s in (a, b):
        lab.spawn(s.ns, lab.agent_command(opts.agent, s, interval=interval, keepalive=keepalive), logs[s.name])
    expected = {"alpha/devices/025648006001": True, "alpha/devices/025648006002": True,
                "beta/devices/025648006101": True}

    def complete(ns=a.ns):
        view = fleet(lab, ns)
        for site in ("alpha", "beta"):
            if (view.get("%s/%s/status" % (BASE, site)) or {}).get("state") != "online":
                return None
        for topic, present in expected.items():
            if (view.get("%s/%s" % (BASE, topic)) or {}).get("present") is not present:
                return None
        return view

    _, took = wait_for(complete, 30)
    checks.check(took is not None, "the fleet is complete at the start")

    # The broker restarts with its database; a device leaves meanwhile.
    lab.stop_broker()
    lab.lab(a, "device", "stop", "Valve")
    time.sleep(3 * interval + 2)
    lab.start_broker(persistence=True)
    expected["alpha/devices/025648006002"] = False
    # Within one interval of the return; the margin is the reader's own
    # poll (a TLS connection and a quiet second) on a loaded machine.
    within = interval + 3

    def complete_after_return(what, how):
        _, took = wait_for(complete, interval + 15)
        checks.check(took is not None and took <= within, "after a restart %s within %d s: %s" % (what, within, took))
        if took is not None:
            checks.note("complete again %.1f s after the broker's return (%s)" % (took, how))

    complete_after_return("with persistence the fleet is complete again, the device gone", "persistence")

    # Without its database: every retained record comes back from the agents.
    lab.stop_broker()
    lab.start_broker(persistence=False)
    complete_after_return("without persistence the agents publish everything again", "no persistence")

    # Beta is cut off: its change waits in its agent; alpha is untouched.
    lab.cut(b)
    lab.lab(b, "device", "set", "Gate", "value6=9")
    cut_until = time.monotonic() + opts.cut
    alpha_online = True
    while time.monotonic() < cut_until:
        alpha_online = alpha_online and bool((fleet(lab, a.ns).get("%s/alpha/status" % BASE) or {})
                                             .get("state") == "online")
        time.sleep(2)
    checks.check(alpha_online, "alpha stays online while beta is cut off")
    lab.heal(b)
    expected["beta/devices/025648006101"] = True
    changed, took = wait_for(lambda: ((complete() or {}).get("%s/beta/devices/025648006101" % BASE) or {})
                             .get("value6") == 9, interval + 35)
    checks.check(took is not None and took <= within,
                 "beta's change arrives after the cut, the fleet complete, within %d s: %s" % (within, took))
    if took is not None:
        checks.note("beta's record current %.1f s after a %d s cut ended" % (took, opts.cut))

    # Every event each agent wrote reached the persistent QoS 1 reader, in order.
    time.sleep(2)
    received = open(events_log).read().splitlines()
    for site in ("alpha", "beta"):
        written = [line for line in open(logs[site]).read().splitlines() if line.startswith("{")]
        got = first_copies([line.split(" ", 1)[1] for line in received
                            if line.startswith("%s/%s/events " % (BASE, site))])
        checks.check(got == written, "%s's events all arrived, in order: %d written, %d received" %
                     (site, len(written), len(got)))
    kinds = [json.loads(line)["event"] for line in open(logs["beta"]).read().splitlines() if line.startswith("{")]
    checks.check(kinds == ["appeared", "changed"], "beta's events: %s" % kinds)


def check_delivery(lab, checks, *args):
    opts = site_options("delivery", args)
    a, = lab_sites(lab, opts, "alpha")
    interval, queue, forget = 2, 3, 8
    events_log, records_log = lab.path("events.txt"), lab.path("records.txt")
    lab.subscribe(a.ns, "%s/alpha/events" % BASE, events_log, "fleet-test-events")
    lab.subscribe(a.ns, "%s/alpha/devices/#" % BASE, records_log, "fleet-test-records")
    log = lab.path("agent-alpha.out")
    lab.spawn(a.ns, lab.agent_command(opts.agent, a, interval=interval) +
              ["--queue", str(queue), "--forget-after", str(forget)], log)
    pump, valve = ("%s/alpha/devices/%s" % (BASE, mac) for mac in ("025648006001", "025648006002"))
    status_topic = "%s/alpha/status" % BASE

    def record(topic):
        return fleet(lab, a.ns).get(topic) or {}

    def view():
        shown = subprocess.run(["ip", "netns", "exec", a.ns, "timeout", "30", opts.tool, "--fleet",
                                "mqtts://%s:%d" % (BROKER_ADDRESS, PORT), "--json", "--username", "reader",
                                "--password-file", lab.path("pw-reader"), "--cafile", lab.path("ca.crt"),
                                "--cert", lab.path("reader.crt"), "--key", lab.path("reader.key")],
                               capture_output=True, text=True, timeout=40)
        return [d.get("mac") for d in json.loads(shown.stdout or "{}").get("devices", [])]

    def written():
        return [line for line in open(log).read().splitlines() if line.startswith("{")]

    _, took = wait_for(lambda: record(pump).get("present") and record(valve).get("present"), 30)
    checks.check(took is not None, "both devices are published at the start")

    # A change: one interval, one search and the publish (the margin: the reader's poll).
    lab.lab(a, "device", "set", "Pump", "value6=7")
    _, took = wait_for(lambda: record(pump).get("value6") == 7, 3 * interval + 10)
    checks.check(took is not None and took <= interval + 6, "a change is published within %d s: %s" %
                 (interval + 6, took))
    if took is not None:
        checks.note("a change published %.1f s after it was made (interval %d s)" % (took, interval))

    # The site cut off while more events come than the queue holds: the
    # one in flight when the cut was noticed (the agent hands over at most
    # half the queue at a time) and the newest arrive, in order; the rest
    # is dropped, counted and said.
    before = len(written())
    lab.cut(a)
    for step in range(4):
        lab.lab(a, "device", "set", "Pump", "value6=%d" % (10 + step))
        lab.lab(a, "device", "set", "Valve", "value6=%d" % (20 + step))
        time.sleep(2 * interval)
    lab.heal(a)
    during = written()[before:]
    _, took = wait_for(lambda: (record(status_topic).get("events_dropped") or 0) > 0 and
                       (record(pump).get("value6") == 13), 3 * interval + 10)
    checks.check(took is not None, "after the cut the status counts the dropped events, the record is current")
    time.sleep(2)
    received = first_copies([line.split(" ", 1)[1] for line in open(events_log).read().splitlines()
                             if line.startswith("%s/alpha/events " % BASE)])
    all_written = written()
    got = received[before:]
    dropped = record(status_topic).get("events_dropped")
    said = [line for line in open(log).read().splitlines() if "events dropped" in line]
    checks.check(len(during) > queue, "more events than the queue holds came during the cut: %d" % len(during))
    checks.check(received[:before] == all_written[:before], "the events before the cut all arrived")
    checks.check(len(got) == queue and got[1:] == during[1 - queue:] and
                 [line for line in during if line in got] == got,
                 "the queue's %d events arrived in order, the newest %d last: %s of %s" %
                 (queue, queue - 1, got, during))
    checks.check(dropped == len(during) - len(got), "the status counts the dropped events: %s, %d written, %d "
                 "received" % (dropped, len(during), len(got)))
    checks.check(bool(said) and said[-1].endswith("(%d): %s events dropped so far" % (queue, dropped)),
                 "the agent says the overflow with the count: %s" % said[-1:])

    # A device leaves: not present, then deleted forget-after seconds after
    # it was last seen; the fleet view no longer lists it.
    lab.lab(a, "device", "stop", "Valve")
    gone, took = wait_for(lambda: record(valve).get("present") is False and record(valve), 3 * interval + 10)
    checks.check(took is not None, "the device that left is shown not present")
    _, took = wait_for(lambda: valve not in fleet(lab, a.ns), forget + interval + 10)
    deleted_at = time.time()
    checks.check(took is not None, "its record is deleted after --forget-after")
    if gone and took is not None:
        last_seen = time.mktime(time.strptime(gone["last_seen"][:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone
        after = deleted_at - last_seen
        checks.check(forget - 1 <= after <= forget + interval + 6,
                     "deleted %.1f s after it was last seen (--forget-after %d)" % (after, forget))
        checks.note("a record deleted %.1f s after the device was last seen (--forget-after %d s)" % (after, forget))
    lines = [line for line in open(records_log).read().splitlines() if line.split(" ", 1)[0] == valve]
    emptied = lines[-1:] and lines[-1].split(" ", 1)[1:] in ([], [""], ["(null)"])  # mosquitto_sub's forms
    checks.check(len(lines) >= 2 and '"present": false' in lines[-2] and emptied,
                 "the reader saw it not present, then an empty retained message: %s" % lines[-2:])
    listed = view()
    checks.check("02:56:48:00:60:02" not in listed and "02:56:48:00:60:01" in listed,
                 "the fleet view no longer lists it: %s" % listed)

    # It comes back: a new record.
    lab.lab(a, "device", "start", "Valve")
    back, took = wait_for(lambda: record(valve).get("present") is True and record(valve), 3 * interval + 10)
    checks.check(took is not None and took <= interval + 6 and
                 (back or {}).get("first_seen", "") > (gone or {}).get("last_seen", ""),
                 "a device that appears is published within %d s, as new: %s" % (interval + 6, took))
    if took is not None:
        checks.note("a device's appearance published %.1f s after it started (interval %d s)" % (took, interval))


def check_bridge(lab, checks, *args):
    opts = site_options("bridge", args)
    a, = lab_sites(lab, opts, "alpha")
    folder = lab.start_site_broker(a)
    log = lab.path("agent-alpha.out")
    command = lab.agent_command(opts.agent, a)
    command[command.index("--broker") + 1] = "mqtts://%s:%d" % (a.address, PORT)
    started = time.monotonic()
    agent = lab.spawn(a.ns, command, log)

    # The central broker, read from its own namespace.
    def complete():
        view = fleet(lab, lab.broker_ns)
        return ((view.get("%s/alpha/status" % BASE) or {}).get("state") == "online" and
                all((view.get("%s/alpha/devices/%s" % (BASE, mac)) or {}).get("present") is True
                    for mac in ("025648006001", "025648006002")) and view)

    _, took = wait_for(complete, 30)
    checks.check(took is not None, "the central broker has the bridged site's status and records")
    if took is not None:
        checks.note("the bridged site complete at the central broker %.1f s after its agent started" %
                    (time.monotonic() - started))
    shown = subprocess.run(["ip", "netns", "exec", lab.broker_ns, "timeout", "30", opts.tool, "--fleet",
                            "mqtts://%s:%d" % (BROKER_ADDRESS, PORT), "--json", "--username", "reader",
                            "--password-file", lab.path("pw-reader"), "--cafile", lab.path("ca.crt"),
                            "--cert", lab.path("reader.crt"), "--key", lab.path("reader.key")],
                           capture_output=True, text=True, timeout=40)
    document = json.loads(shown.stdout or "{}")
    listed = sorted((d.get("site"), d.get("mac")) for d in document.get("devices", []))
    checks.check(listed == [("alpha", "02:56:48:00:60:01"), ("alpha", "02:56:48:00:60:02")] and
                 [(x.get("site"), x.get("state")) for x in document.get("sites", [])] == [("alpha", "online")],
                 "the fleet view on the central broker shows the bridged site: %s" % document)
    # The bridge logs in with the site's login, which the ACL confines to
    # the site's subtree; the agent talks to its site broker only.
    central = open(lab.broker_path("broker.log"), encoding="utf-8", errors="replace").read().splitlines()
    bridged = [line for line in central if "New bridge connected" in line]
    checks.check(bridged and all(" as bridge-alpha " in line and "u'alpha'" in line for line in bridged) and
                 not any("varnholt-agent-alpha" in line for line in central),
                 "the bridge, with the site's login, and not the agent is the central broker's client: %s" % bridged)

    # A clean stop: the offline status crosses the bridge too.
    agent.terminate()
    agent.wait(15)
    _, took = wait_for(lambda: (fleet(lab, lab.broker_ns).get("%s/alpha/status" % BASE) or {})
                       .get("state") == "offline", 10)
    checks.check(took is not None, "the agent's offline status reaches the central broker")
    secrets = [s.password for s in lab.sites] + [lab.reader_password]
    for path in (log, os.path.join(folder, "broker.log"), lab.broker_path("broker.log")):
        text = open(path, encoding="utf-8", errors="replace").read()
        checks.check(not any(p in text for p in secrets), "no password in %s" % os.path.basename(path))


# A broker that answers a CONNECT with its CONNACK and then a PUBLISH whose
# remaining length is the largest MQTT allows (268,435,455 bytes), of which
# it sends 16; it holds each connection 10 s.
HOSTILE_BROKER = r"""
import socket, sys, threading, time
server = socket.create_server((sys.argv[1], 1883))
server.settimeout(30)
def serve(conn):
    conn.settimeout(10)
    try:
        conn.recv(4096)
        conn.sendall(bytes([0x20, 2, 0, 0]) + bytes([0x30, 0xFF, 0xFF, 0xFF, 0x7F]) + bytes([0, 3]) + b"a/b" +
                     b"x" * 11)
        time.sleep(10)
    except OSError:
        pass
    conn.close()
for _ in range(20):
    try:
        conn, _ = server.accept()
    except OSError:
        break
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""


def retained_json(lab, ns, topic):
    """The retained JSON object of TOPIC, {} when there is none."""
    found, _ = lab.read_retained(ns, topic, wait=1)
    return json.loads(found.get(topic) or "{}")


def replaced(cmd, **values):
    """CMD with the values of its options replaced (None: the option
    left out); the keys are the options' names, "_" for "-"."""
    out = list(cmd)
    for key, value in values.items():
        option = "--" + key.replace("_", "-")
        if option in out:
            at = out.index(option)
            del out[at:at + 2]
        if value is not None:
            out += [option, value]
    return out


def check_failures(lab, checks, *args):
    parser = argparse.ArgumentParser(prog="fleet_check.py failures")
    parser.add_argument("--agent", required=True)
    opts = parser.parse_args(args)
    a = lab.add_site("alpha")
    b = lab.add_site("beta")
    lab.make_credentials()
    lab.start_broker()
    good = lab.agent_command(opts.agent, a)
    tls = "mqtts://%s:%d" % (BROKER_ADDRESS, PORT)

    # TLS files that cannot be used end the agent at the start.
    garbage = lab.path("garbage.pem")
    with open(garbage, "w") as f:
        f.write("not a certificate\n")
    for what, cmd, option in [
            ("a CA file that is no certificate", replaced(good, cafile=garbage), "--cafile"),
            ("a client certificate that is none", replaced(good, cert=garbage), "--cert"),
            ("a key that does not fit the certificate", replaced(good, key=b.key()), "--key")]:
        done = run(netns_exec(a.ns, ["timeout", "20"] + cmd), check=False, timeout=30)
        checks.check(done.returncode == 2 and option in done.stderr,
                     "%s: status 2 at the start, naming %s: %d %s" % (what, option, done.returncode,
                                                                       done.stderr.strip()))

    # The commonest mistakes, each said once with its cause while the agent
    # keeps trying (every second here).
    mistakes = [
        ("no client certificate", replaced(good, cert=None, key=None), "client certificate"),
        ("a CA that did not sign the broker's certificate", replaced(good, cafile=lab.path("foreign.crt")),
         "not signed by the CA of --cafile"),
        ("a client certificate of another CA", replaced(good, cert=lab.path("intruder.crt"),
                                                        key=lab.path("intruder.key")), "client certificate"),
        ("a port where nothing listens", replaced(good, broker="mqtts://%s:%d" % (BROKER_ADDRESS, PORT + 1)),
         "refused"),
        ("mqtt:// to the TLS port", replaced(good, broker="mqtt://%s:%d" % (BROKER_ADDRESS, PORT), cafile=None,
                                             cert=None, key=None), "a TLS port reached with mqtt://"),
        ("an unreachable broker", replaced(good, broker="mqtts://198.18.251.1:%d" % PORT), "unreachable"),
        ("a site that is not the login's", replaced(good, site="Alpha"), "does not deliver this agent's status"),
    ]
    runs = []
    for index, (what, cmd, said) in enumerate(mistakes):
        log = lab.path("mistake-%d.out" % index)
        runs.append((what, said, log, lab.spawn(a.ns, replaced(cmd, port=str(10100 + index)), log)))

    # Beta's records of a run before: one present (seen a minute ago), one
    # that is no record.
    gone = "%s/beta/devices/025648009901" % BASE
    seen = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(time.time() - 60))
    lab.publish(b.ns, b, gone, json.dumps({"name": "Gone", "mac": "02:56:48:00:99:01", "first_seen": seen,
                                           "last_seen": seen, "present": True}))
    lab.publish(b.ns, b, "%s/beta/devices/025648009902" % BASE, "not json")
    # Meanwhile a trickle of junk to beta's port on its uplink, faster than
    # the worker takes datagrams: the agent's searches still end, and it
    # says that datagrams were waiting.
    lab.spawn(lab.broker_ns, [sys.executable, "-c", TRICKLE, b.broker_side, b.address, "10001", "12", "15"],
              lab.path("trickle.out"))
    beta_log = lab.path("agent-beta.out")
    beta = lab.spawn(b.ns, lab.agent_command(opts.agent, b), beta_log)
    def gone_record():
        record = retained_json(lab, b.ns, gone)
        return record if record.get("present") is False else None

    record, took = wait_for(gone_record, 20)
    checks.check(took is not None and (record or {}).get("name") == "Gone",
                 "a device that left while its agent was down is marked gone after its searches: %s" % record)
    beta.terminate()
    beta.wait(10)
    text = open(beta_log).read()
    checks.check("skipped: varnholt/beta/devices/025648009902: not a device record" in text,
                 "a record read back that is none is skipped with a warning: %s" % text.strip())
    checks.check(len([line for line in text.splitlines() if "still waiting in the receive queues" in line]) == 1,
                 "the agent says once that datagrams of the trickle were still waiting: %s" % text.strip())

    time.sleep(max(0, 9 - took if took else 0))
    for what, said, log, process in runs:
        process.terminate()
        process.wait(10)
        lines = [line for line in open(log).read().splitlines() if not line.startswith("{")]
        hits = [line for line in lines if said in line]
        checks.check(len(hits) == 1 and len([line for line in lines if "cannot connect" in line]) <= 2,
                     "%s: said once with its cause (%s): %s" % (what, said, lines))

    # A hostile broker: its CONNACK, then a PUBLISH whose header declares
    # 256 MB on a topic the agent never subscribed to. The allocation fails
    # within the agent's bound of its data; the agent says so and goes on.
    hostile = lab.spawn(lab.broker_ns, [sys.executable, "-c", HOSTILE_BROKER, BROKER_ADDRESS], lab.path("hostile.out"))
    time.sleep(1)
    log = lab.path("agent-hostile.out")
    agent = lab.spawn(a.ns, replaced(good, broker="mqtt://%s:1883" % BROKER_ADDRESS, cafile=None, cert=None, key=None,
                                     port="10003"), log)
    said, _ = wait_for(lambda: [line for line in open(log).read().splitlines() if "larger than the agent takes" in line],
                       15)
    pid = (run(["pgrep", "-P", str(agent.pid)], check=False).stdout.split() or ["0"])[0]
    try:
        data = [int(line.split()[1]) for line in open("/proc/%s/status" % pid) if line.startswith("VmData")][0]
    except (OSError, IndexError):
        data = None
    checks.check(bool(said) and agent.poll() is None and data is not None and data < 128 * 1024,
                 "a hostile broker's 256 MB packet is refused, said, the agent running within its bound: %s, "
                 "VmData %s kB" % (said[:1], data))
    checks.note("after the hostile broker's 256 MB header the agent's VmData was %s kB" % data)
    agent.terminate()
    agent.wait(10)
    hostile.terminate()

    # Two agents for one site: one ends with its own status after the
    # takeovers, and leaves the other's status alone.
    first_log, second_log = lab.path("twin-1.out"), lab.path("twin-2.out")
    first = lab.spawn(a.ns, good, first_log)
    time.sleep(2)
    second = lab.spawn(a.ns, replaced(good, port="10002"), second_log)
    ended, took = wait_for(lambda: [p for p in (first, second) if p.poll() is not None], 40)
    checks.check(took is not None and len(ended) == 1 and ended[0].returncode == 4,
                 "of two agents for one site one ends with status 4: %s" % [p.returncode for p in ended])
    if took is not None:
        checks.note("one of two agents for one site ended %.1f s after the second started" % took)
    if ended and len(ended) == 1:
        survivor = second if ended[0] is first else first
        loser_log = first_log if ended[0] is first else second_log
        said = [line for line in open(loser_log).read().splitlines() if "takes its session over" in line]
        checks.check(len(said) >= 1, "the takeover is said: %s" % said[-1:])
        pid = int(run(["pgrep", "-P", str(survivor.pid)], check=False).stdout.split()[0])
        time.sleep(3)
        status = retained_json(lab, b.ns, "%s/alpha/status" % BASE)
        checks.check(status.get("state") == "online" and status.get("pid") == pid,
                     "the status names the agent that stays online (pid %d): %s" % (pid, status))
        survivor.terminate()
        survivor.wait(10)


CHECKS = {"broker": check_broker, "agent": check_agent, "faults": check_faults,
          "delivery": check_delivery, "bridge": check_bridge, "failures": check_failures}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--limit", type=int, default=300)
    parser.add_argument("check", choices=sorted(CHECKS))
    args, rest = parser.parse_known_args()
    return run_checks(args.name, args.dir, args.limit, NEEDED,
                      lambda lab, checks: CHECKS[args.check](lab, checks, *rest))


if __name__ == "__main__":
    sys.exit(main())
