#!/usr/bin/env python3
"""Writes a lab configuration of many simulated devices spread evenly over
several links, each device with fields of its own: the large labs of the
lab tests and of the benchmarks.

  lab_config.py --devices N [--links L] [--per-link] [--answer each|first]
                [--mac-block B] [OUTPUT]

N devices in all, dealt to the links in turn (so the first links have the
odd ones; with N smaller than L the last links have none), or with
--per-link N devices on each link. --answer adds a simulator line to each
link with devices, answering every copy of a request or only the first;
without it the simulators keep their default. Without OUTPUT the
configuration goes to standard output.

Link n (from 0) is named l<n> and carries 198.18.(60+n).1/24; its devices
take the addresses from .10 on, and MAC addresses 02:56:48:(40+n):B:..,
where B is --mac-block (0 to 255, default 0): labs that stand for sites of
one fleet, each with a block of its own, have no MAC address in common.
"""
import argparse
import sys

FIRST_HOST = 10
MAX_PER_LINK = 240
MAX_LINKS = 32


def device_line(link, index, block=0):
    # A link holds at most MAX_PER_LINK (< 256) devices: the index fits the
    # last byte, and the one before it is the block's.
    return ("device l%d name=Unit-%d-%03d mac=02:56:48:%02X:%02X:%02X ip=198.18.%d.%d value6=%d value7=%d "
            "text8=U%d text9=\"link %d, unit %d\" value16=%d"
            % (link, link, index, 0x40 + link, block, index, 60 + link, FIRST_HOST + index,
               index + 1, link, index, link, index, 1000 * index + link))


def counts(devices, links, per_link):
    """The number of devices on each link."""
    if per_link:
        return [devices] * links
    return [devices // links + (1 if n < devices % links else 0) for n in range(links)]


def lines(devices, links, per_link=False, answer=None, block=0):
    on_link = counts(devices, links, per_link)
    out = ["# %d devices %s on %d links (%s)%s"
           % (devices, "on each link" if per_link else "in all", links, ", ".join(map(str, on_link)),
              ", answering %s copy of a request" % answer if answer else "")]
    for n in range(links):
        out.append("link l%d 198.18.%d.1/24" % (n, 60 + n))
    # Dealt in turn, so that a device's place in the file does not follow
    # its link.
    for index in range(max(on_link)):
        for n in range(links):
            if index < on_link[n]:
                out.append(device_line(n, index, block))
    if answer:
        out.extend("simulator l%d --answer %s" % (n, answer) for n in range(links) if on_link[n])
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--devices", type=int, required=True)
    parser.add_argument("--links", type=int, default=2)
    parser.add_argument("--per-link", action="store_true", help="--devices on each link instead of in all")
    parser.add_argument("--answer", choices=("each", "first"))
    parser.add_argument("--mac-block", type=int, default=0, help="the fifth byte of every MAC address (0-255)")
    parser.add_argument("output", nargs="?")
    args = parser.parse_args(argv)
    if not 1 <= args.links <= MAX_LINKS:
        parser.error("--links takes 1 to %d" % MAX_LINKS)
    if max(counts(args.devices, args.links, args.per_link)) > MAX_PER_LINK or args.devices < 0:
        parser.error("--devices: 0 to %d on each link" % MAX_PER_LINK)
    if not 0 <= args.mac_block <= 255:
        parser.error("--mac-block takes 0 to 255")
    text = "\n".join(lines(args.devices, args.links, args.per_link, args.answer, args.mac_block)) + "\n"
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
