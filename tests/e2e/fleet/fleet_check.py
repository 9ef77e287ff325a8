#!/usr/bin/env python3
"""The fleet's checks in a lab of their own (fleetlab.py): a broker with
TLS, client certificates, a password file and an ACL, and site namespaces
that reach it.

  fleet_check.py --name NAME --dir DIR [--limit SEC] CHECK [ARGS...]

CHECK:
  broker   the broker's own rules: each site's login writes its own
           records only, the reader reads them all, and a client without
           a login, with a wrong password or with a certificate of another
           CA is refused.

Exits 0 when every check passed, 1 otherwise, 77 (skipped) without root
or a program it needs.
"""
import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from labkit import Checks  # noqa: E402
from fleetlab import BASE, FleetLab  # noqa: E402

NEEDED = ["ip", "mosquitto", "mosquitto_pub", "mosquitto_sub", "mosquitto_passwd", "openssl",
          "nft", "ss", "timeout"]


def check_broker(lab, checks):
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

    # A site's login reads nothing, not even its own records.
    peek, _ = lab.read_retained(a.ns, "%s/#" % BASE, wait=2, who=a)
    checks.check(not peek, "a site's login reads nothing: %s" % peek)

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


CHECKS = {"broker": check_broker}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--limit", type=int, default=300)
    parser.add_argument("check", choices=sorted(CHECKS))
    args, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("skipped: the fleet's lab needs root to build network namespaces")
        return 77
    missing = [p for p in NEEDED if shutil.which(p) is None]
    if missing:
        print("skipped: not installed: %s (scripts/install-deps.sh)" % " ".join(missing))
        return 77
    checks = Checks()
    lab = FleetLab(args.name, args.dir, args.limit)
    with lab:
        CHECKS[args.check](lab, checks, *rest)
    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
