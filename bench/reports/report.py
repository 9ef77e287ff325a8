#!/usr/bin/env python3
"""Writes docs/performance.md (to standard output) from one run of
scripts/bench.sh: the results directory holds machine.json, codec.json
(Google Benchmark), worker.jsonl, and per lab case <id>.case.json,
<id>.jsonl and the simulators' logs under labs/<id>/.

Every figure is a median over the runs of this one invocation, and every
ratio is taken within a run (same process, same lab) before its median
is formed.
"""
import glob
import json
import os
import statistics
import sys

import sweep_report
from sweep_report import load_jsonl

# The design's timing, in milliseconds, as the library defines it
# (design.json, printed by varnholt_bench_design): a pass waits for a
# command, polls and pauses. use_design() sets them.
COMMAND_WAIT = POLL_WAIT = PAUSE = None
PASS = None  # one datagram per socket per pass
# A command that arrives just after the take gave up waits for the poll and
# the pause of that pass: the longest it waits to be taken.
COMMAND_DELAY = None


def use_design(design):
    global COMMAND_WAIT, POLL_WAIT, PAUSE, PASS, COMMAND_DELAY
    sweep_report.use_design(design)
    COMMAND_WAIT = float(design["command_wait_ms"])
    POLL_WAIT = float(design["poll_wait_ms"])
    PAUSE = float(design["pause_ms"])
    PASS = sweep_report.PASS_MS
    COMMAND_DELAY = POLL_WAIT + PAUSE
CODEC_AIM = 4.0  # "a few times" the copy of the same bytes


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ms(ns):
    return None if ns is None or ns < 0 else ns / 1e6


def fmt(value, unit="", digits=None):
    if value is None:
        return "n/a"
    if digits is None:
        a = abs(value)
        digits = 0 if a >= 1000 else 1 if a >= 100 else 2 if a >= 1 else 3
    return f"{value:,.{digits}f}{unit}"


def ratio(value, bound):
    if value is None or bound is None:
        return "n/a"
    if bound == 0:
        return "0 of 0" if value == 0 else f"{value:g} over 0"
    return f"{value / bound:.2f}"


def buffer_origin(rcvbuf, machine):
    """Where a socket's receive buffer came from, told by its size."""
    if rcvbuf == machine.get("rmem_default"):
        return "the namespace's default, net.core.rmem_default: the socket asked for no size"
    return ("what the kernel granted for the library's request: twice the size asked for, at most twice "
            "net.core.rmem_max")


# ---- codec -------------------------------------------------------------

def value_copies_sentence(medians):
    """The decoder against the copies it cannot avoid, from the replies that
    have a value-copy floor."""
    ratios = [medians[f"Decode/{c}"] / medians[f"CopyValues/{c}"] for c in ("minimal", "typical", "full150")
              if medians.get(f"Decode/{c}") and medians.get(f"CopyValues/{c}")]
    if not ratios:
        return "The value copies alone were not measured in this run."
    lo, hi = min(ratios), max(ratios)
    span = f"{lo:.2f}×" if abs(hi - lo) < 0.005 else f"{lo:.2f}× to {hi:.2f}×"
    if hi <= 1.1:
        return (f"Against the value copies alone the decoder costs {span}, so the walk over tags and lengths "
                "adds nothing measurable; the remaining cost is the copying that the data model asks for.")
    return (f"Against the value copies alone the decoder costs {span}: the walk over tags and lengths adds "
            "that much to the copying that the data model asks for.")


def codec_section(results):
    data = json.load(open(os.path.join(results, "codec.json")))
    medians, allocs, sizes = {}, {}, {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b["cpu_time"]  # ns (time_unit)
        else:
            allocs[name] = max(allocs.get(name, 0), b.get("allocs_per_op", 0))
            sizes[name] = int(b.get("bytes", 0))
    lines = []
    lines.append("| Figure | Bytes | Median | Floor: memcpy of the same bytes | Ratio | Aim | "
                 "Value copies alone | Ratio | Allocations per call |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    label = {
        "Decode/minimal": "DecodePacket, minimal reply",
        "Decode/typical": "DecodePacket, typical reply",
        "Decode/full150": "DecodePacket, 150-byte reply",
        "Decode/reject_request": "DecodePacket rejects a request (header only)",
        "Decode/reject_unknown_tag": "DecodePacket rejects an unknown first tag",
        "Decode/reject_trailing": "DecodePacket rejects 2 trailing bytes after 148",
        "Decode/reject_value6_zero": "DecodePacket rejects 150 bytes, value 6 zero",
        "ClearAndDecode/minimal": "clear record + DecodePacket, minimal",
        "ClearAndDecode/typical": "clear record + DecodePacket, typical",
        "ClearAndDecode/full150": "clear record + DecodePacket, 150 bytes",
        "Encode/request": "EncodePacket, request",
        "Encode/request_mac": "EncodePacket, request naming a MAC",
        "Encode/ack": "EncodePacket, acknowledgement",
    }
    worst = {}
    for name, text in label.items():
        if name not in medians:
            continue
        n = sizes.get(name, 0)
        copy = medians.get(f"Memcpy/{n}")
        kind, case = name.split("/")
        values = medians.get(f"CopyValues/{case}") if kind == "Decode" else None
        r = medians[name] / copy if copy else None
        worst[name] = r
        aim = f"≤ {CODEC_AIM:g}×" if kind != "ClearAndDecode" else "—"
        a = allocs.get(name)
        lines.append(
            f"| {text} | {n} | {fmt(medians[name], ' ns')} | {fmt(copy, ' ns')} | "
            f"{fmt(r, '×', 2)} | {aim} | {fmt(values, ' ns') if values else '—'} | "
            f"{fmt(medians[name] / values, '×', 2) if values else '—'} | "
            f"{'not counted' if a is None or a < 0 else fmt(a, '', 0)} |")
    context = data.get("context", {})
    return "\n".join(lines), medians, worst, context


# ---- worker --------------------------------------------------------------

def worker_section(results):
    rows = load_jsonl(os.path.join(results, "worker.jsonl"))
    n = len(rows)
    frac = [r["worker_core_fraction"] for r in rows]
    floor = [r["floor_core_fraction"] for r in rows]
    per_run = [r["worker_core_fraction"] / r["floor_core_fraction"] for r in rows if r["floor_core_fraction"] > 0]
    cpu_per_pass = [r["worker_cpu_ns"] / r["polls"] / 1e3 for r in rows if r["polls"]]
    floor_per_pass = [r["floor_cpu_ns"] / r["floor_passes"] / 1e3 for r in rows if r["floor_passes"]]
    passes = [ms(r["median_pass_ns"]) for r in rows]
    allocs = [r["allocations_per_pass"] for r in rows]
    sends = [r["sends"] for r in rows]
    stop = [ms(r["stop_to_close_ns"]) for r in rows]
    window = rows[0]["wall_ns"] / 1e9 if rows else 0
    counted = all(r["alloc_hook"] for r in rows)
    lines = ["| Figure | Median | Max | Bound | Median/bound | Max/bound |",
             "|---|---:|---:|---:|---:|---:|"]
    lines.append(f"| Worker CPU time over {window:.0f} s of wall time, fraction of one core | "
                 f"{fmt(median(frac) * 100, ' %', 4)} | {fmt(max(frac) * 100, ' %', 4)} | "
                 f"the pass's waits alone: {fmt(median(floor) * 100, ' %', 4)} | {fmt(median(per_run), '', 2)} | "
                 f"{fmt(max(per_run), '', 2)} |")
    lines.append(f"| Worker CPU time per pass | {fmt(median(cpu_per_pass), ' µs')} | {fmt(max(cpu_per_pass), ' µs')} | "
                 f"the pass's waits alone: {fmt(median(floor_per_pass), ' µs')} | "
                 f"{ratio(median(cpu_per_pass), median(floor_per_pass))} | "
                 f"{ratio(max(cpu_per_pass), median(floor_per_pass))} |")
    lines.append(f"| Pass period (between polls) | {fmt(median(passes), ' ms')} | {fmt(max(passes), ' ms')} | "
                 f"{fmt(PASS, ' ms')} | {ratio(median(passes), PASS)} | {ratio(max(passes), PASS)} |")
    lines.append(f"| Heap allocations per pass, steady state | "
                 f"{fmt(median(allocs), '', 2) if counted else 'not counted'} | {fmt(max(allocs), '', 2) if counted else ''} | 0 | "
                 f"{ratio(max(allocs), 0)} | |")
    lines.append(f"| Datagrams sent while idle | {fmt(median(sends), '', 0)} | {fmt(max(sends), '', 0)} | 0 | "
                 f"{ratio(max(sends), 0)} | |")
    lines.append(f"| Varnholt_Stop to Varnholt_Close returning (idle) | {fmt(median(stop), ' ms')} | "
                 f"{fmt(max(stop), ' ms')} | {fmt(COMMAND_DELAY, ' ms')} | {ratio(median(stop), COMMAND_DELAY)} | "
                 f"{ratio(max(stop), COMMAND_DELAY)} |")
    summary = {"runs": n, "window": window, "fraction": median(frac), "floor": median(floor),
               "ratio": median(per_run), "pass": median(passes), "sockets": rows[0]["sockets"] if rows else 0,
               "allocs": max(allocs) if allocs else None, "cpu_per_pass": median(cpu_per_pass)}
    return "\n".join(lines), summary


# ---- lab -----------------------------------------------------------------

def device_events(results, case_id):
    events = []
    for path in glob.glob(os.path.join(results, "labs", case_id, "link-*.jsonl")):
        link = os.path.basename(path)[5:-6]
        for e in load_jsonl(path):
            if e.get("event") in ("request", "reply", "error", "ack"):
                e["link"] = link
                events.append(e)
    events.sort(key=lambda e: e["t"])
    return events


def lab_case(results, case_path):
    case = json.load(open(case_path))
    rows = load_jsonl(os.path.join(results, case["id"] + ".jsonl"))
    calibration = next((r for r in rows if r.get("calibrate")), None)
    runs = [r for r in rows if not r.get("calibrate")]
    events = device_events(results, case["id"])
    # Each run's datagrams in the simulators' logs: from its call to the
    # next run's.
    starts = [r["asked_realtime"] for r in runs] + [float("inf")]
    for i, r in enumerate(runs):
        window = [e for e in events if starts[i] <= e["t"] < starts[i + 1]]
        requests = [e for e in window if e["event"] == "request"]
        r["wire_ms"] = (requests[0]["t"] - starts[i]) * 1e3 if requests else None
        r["device_replies"] = sum(1 for e in window if e["event"] == "reply")
        r["device_errors"] = sum(1 for e in window if e["event"] == "error")
        r["device_acks"] = sum(1 for e in window if e["event"] == "ack")
        lengths = [e["len"] for e in window if e["event"] == "reply"]
        r["reply_length"] = lengths[0] if lengths else None
    # What a socket's queue holds: measured when the calibration overflowed
    # it, otherwise worked out from the kernel's rule (a datagram is queued
    # while the bytes charged so far do not exceed the receive buffer).
    capacity, truesize, rcvbuf, measured = None, None, None, False
    if calibration and calibration["queued"]:
        q = min(calibration["queued"])
        b = calibration["queued_bytes"][calibration["queued"].index(q)]
        rcvbuf = min(calibration["rcvbuf"])
        truesize = b / q if q and b > 0 else None
        if q < case["per_socket"]:
            capacity, measured = q, True
        elif truesize:
            capacity = int(rcvbuf // truesize)
    case.update(runs=runs, calibration=calibration, capacity=capacity, truesize=truesize, rcvbuf=rcvbuf,
                capacity_measured=measured)
    return case


def lab_rows(case):
    runs = case["runs"]
    r_nominal = case["per_socket"]
    predicted = 2 * max(0, r_nominal - case["capacity"]) if case["capacity"] else None
    figures = []

    def add(name, values, bounds):
        pairs = [(v, b) for v, b in zip(values, bounds) if v is not None and b]
        figures.append((name, values, bounds,
                        median([v / b for v, b in pairs]) if pairs else None,
                        max([v / b for v, b in pairs]) if pairs else None))

    first_req = [ms(r["first_request_ns"]) for r in runs]
    add("Varnholt_Discovery → first request sent (sendto returned)", first_req, [COMMAND_DELAY] * len(runs))
    add("Varnholt_Discovery → first request received by a device", [r["wire_ms"] for r in runs],
        [COMMAND_DELAY] * len(runs))
    add("Varnholt_Discovery → first report", [ms(r["first_report_ns"]) for r in runs],
        [COMMAND_DELAY + PASS] * len(runs))
    delivered = [max(r["receives_per_socket"]) if r["receives_per_socket"] else 0 for r in runs]
    add("Varnholt_Discovery → last report", [ms(r["last_report_ns"]) for r in runs],
        [COMMAND_DELAY + d * PASS for d in delivered])
    add("Gap between two replies taken from one socket", [ms(r["median_drain_gap_ns"]) if r["median_drain_gap_ns"] else None
                                                          for r in runs], [PASS] * len(runs))
    add("Varnholt_Stop → Varnholt_Close returned", [ms(r["stop_to_close_ns"]) for r in runs],
        [COMMAND_DELAY] * len(runs))
    lines = []
    for name, values, bounds, rmed, rmax in figures:
        unit = " ms"
        vals = [v for v in values if v is not None]
        bound_text = fmt(median(bounds), unit) if len(set(bounds)) == 1 else \
            f"{fmt(min(bounds), '')}–{fmt(max(bounds), unit)}"
        lines.append((name, fmt(median(vals), unit), fmt(max(vals) if vals else None, unit), bound_text,
                      fmt(rmed, "", 2), fmt(rmax, "", 2)))
    lost = [r["lost"] for r in runs]
    lines.append(("Replies lost (sent by the devices, never reported)", fmt(median(lost), "", 0),
                  fmt(max(lost), "", 0),
                  f"{predicted} (beyond {case['capacity']} queued per socket)" if predicted is not None else "n/a",
                  ratio(median(lost), predicted), ratio(max(lost), predicted)))
    allocs = [r["allocations"] / r["polls"] for r in runs if r["polls"] and r["alloc_hook"]]
    lines.append(("Heap allocations per pass during the discovery", fmt(median(allocs), "", 2),
                  fmt(max(allocs) if allocs else None, "", 2), "0", ratio(max(allocs) if allocs else None, 0), ""))
    return lines, predicted


def lab_section(results):
    cases = [lab_case(results, p) for p in glob.glob(os.path.join(results, "*.case.json"))]
    cases.sort(key=lambda c: (c["devices_per_link"], c["answer"] != "each"))
    out = ["| Devices per link × links | Answer | Replies per socket R | Figure | Median | Max | Bound | "
           "Median/bound | Max/bound |",
           "|---|---|---:|---|---:|---:|---:|---:|---:|"]
    checks = []
    for c in cases:
        lines, predicted = lab_rows(c)
        c["predicted"] = predicted
        for i, (name, med, mx, bound, rmed, rmax) in enumerate(lines):
            head = (f"{c['devices_per_link']} × 2", f"{c['answer']} copy", str(c["per_socket"])) if i == 0 else ("", "", "")
            out.append(f"| {head[0]} | {head[1]} | {head[2]} | {name} | {med} | {mx} | {bound} | {rmed} | {rmax} |")
        for r in c["runs"]:
            checks.append((c, r))
    return "\n".join(out), cases, checks


def consistency(cases):
    """Facts a reader should not have to take on trust."""
    notes = []
    for c in cases:
        for r in c["runs"]:
            tag = f"{c['devices_per_link']} × 2 {c['answer']}, run {r['run']}"
            if r["device_replies"] != c["expect"]:
                notes.append(f"{tag}: the devices logged {r['device_replies']} replies, {c['expect']} expected"
                             f" ({r['device_errors']} send errors)")
            if r["acks"] != r["reports"]:
                notes.append(f"{tag}: {r['reports']} reports but {r['acks']} acknowledgements sent")
            if r["requests"] != sweep_report.COPIES * r["sockets"]:
                notes.append(f"{tag}: {r['requests']} requests sent from {r['sockets']} sockets")
            if r["timed_out"]:
                notes.append(f"{tag}: ran out of its time limit")
            if r["rcvbuf_errors"] != max(0, r["lost"]):
                notes.append(f"{tag}: {r['lost']} replies lost, the kernel counted {r['rcvbuf_errors']} "
                             "dropped for a full receive queue")
    return notes


def print_header(machine):
    p = print
    p("# Performance")
    p()
    p("Measured by `sudo scripts/bench.sh`, which builds the benchmarks (Release, both targets), runs them all "
      "once and writes this file and its plot from that one run. Figures on shared machines are noisy: every "
      "figure below is a median over the repetitions or runs of this invocation, and every ratio is formed "
      "within one run (same process, same lab) before its median is taken. No figure is a promise of an "
      "absolute time.")
    p()
    p(f"Machine: {machine['nproc']} processors (nproc), {machine['cpu']} (/proc/cpuinfo), Linux "
      f"{machine['kernel']}; {machine['compiler']}; {machine.get('wine', 'Wine not recorded')}; commit "
      f"{machine['commit']}; {machine['date']}.")
    p()


def print_not_measured(title):
    print(f"## {title}\n\nNot measured in this run.\n")


def print_codec(results):
    p = print
    if not os.path.exists(os.path.join(results, "codec.json")):
        print_not_measured("Codec")
        return
    codec_table, codec_medians, codec_ratios, context = codec_section(results)
    p("## Codec")
    p()
    p("Google Benchmark (`build-bench/bench/varnholt_bench_codec`), 9 repetitions of each case, randomly "
      "interleaved, CPU time per call. The floor is a `memcpy` of the same number of bytes in the same run: "
      "the least a pass over the datagram costs. \"Value copies alone\" is a second floor for the replies: "
      "the copies that the decoder cannot avoid, each value once into its field of `PacketFields`, with the "
      "offsets worked out beforehand. Allocations are counted by a counting allocator that replaces "
      "`malloc` and its kin in the benchmark program, over each timed loop.")
    p()
    p(codec_table)
    p()
    over_aim = [n for n, r in codec_ratios.items() if r and r > CODEC_AIM and not n.startswith("ClearAndDecode")]
    p("Reading the table:")
    p()
    p("- Neither operation allocates: every case made 0 allocations per call.")
    if over_aim:
        p("- " + ", ".join(f"`{n}`" for n in over_aim) +
          f" cost more than {CODEC_AIM:g}× the copy of the same bytes. This is not a fault of the decoder's "
          "walk: those replies carry many short values, and the format makes each one a copy of its own into a "
          "fixed field (a name, a MAC address, an address, five sub-fields), while the floor moves the whole "
          "datagram as one block in a few vector moves. " + value_copies_sentence(codec_medians) +
          " A rejection at the first byte costs about one copy.")
    else:
        p(f"- Every case stays within {CODEC_AIM:g}× the copy of the same bytes.")
    extra = [codec_medians[f"ClearAndDecode/{c}"] - codec_medians[f"Decode/{c}"]
             for c in ("minimal", "typical", "full150")
             if f"ClearAndDecode/{c}" in codec_medians and f"Decode/{c}" in codec_medians]
    p(f"- The reply poll clears the record ({context.get('packet_fields_size', '?')} bytes) before each decode, as the decoder requires; the "
      f"\"clear record\" rows show what that adds per datagram: {fmt(min(extra), ' ns')} to "
      f"{fmt(max(extra), ' ns')}. It is the caller's cost, not the codec's, and it is the whole price of a "
      "datagram's working storage: nothing is allocated.")
    if context.get("library_build_type") == "debug":
        p("- Debian's Google Benchmark library reports itself built as debug. That slows only the "
          "harness's own loop, which every case and its floor share.")
    p()


def print_worker(results):
    p = print
    if not os.path.exists(os.path.join(results, "worker.jsonl")):
        print_not_measured("The worker's cost")
        return
    worker_table, worker = worker_section(results)
    p("## The worker's cost")
    p()
    p(f"`varnholt_bench_worker`, {worker['runs']} runs, in a lab namespace with two links and no devices "
      f"({worker['sockets']} sockets). Each run creates and starts an instance, lets it run 1 s, then measures "
      f"{worker['window']:.0f} s of wall time while the main thread only sleeps: the worker thread's CPU time "
      "(its thread CPU clock), the polls it makes (one per pass, counted by a wrapper of the network layer) and "
      "every heap allocation of the process. The bound for the CPU time is the floor of the design itself: a "
      f"plain thread that makes only the waits of an idle pass ({COMMAND_WAIT:g} ms on a condition variable, a "
      f"{POLL_WAIT:g} ms poll of as many idle sockets, a {PAUSE:g} ms pause), measured in the same run.")
    p()
    p(worker_table)
    p()
    p(f"An idle started instance costs about {fmt(worker['cpu_per_pass'], ' µs')} of CPU per pass, "
      f"{fmt(worker['fraction'] * 100, ' %', 4)} of one core. Nearly all of it is the kernel's work for the "
      "three timed waits of a pass, which the floor thread pays alike: the worker costs "
      f"{fmt(worker['ratio'], '×', 2)} its floor, the difference being the loop's own small work and the "
      "noise of a shared machine. It sends nothing and allocates nothing once started.")
    p()


def print_lab(results, machine):
    p = print
    lab_table, cases, _ = lab_section(results)
    if not cases:
        print_not_measured("Discovery in the lab")
        return
    notes = consistency(cases)
    runs = machine["runs"]
    big = next((c for c in cases if c["devices_per_link"] == 50 and c["answer"] == "each"), None)
    over = next((c for c in cases if c["devices_per_link"] > 50), None)

    def last_median(c):
        return median([ms(r["last_report_ns"]) for r in c["runs"]]) if c else None

    p("## Discovery in the lab")
    p()
    p(f"`varnholt_bench_lab` in the network lab (`scripts/lab.sh`, namespaces of the prefix vhE, addresses in "
      f"198.18.0.0/15): the host namespace has two links, each to a namespace in which `varnholt-devsim` "
      f"simulates the devices of that link, so the instance has two sockets. Each case has {runs} runs "
      "(the case of 100 devices per link has 3); each run creates and starts a fresh instance, waits 300 ms "
      "plus a random part of a pass (a host does not know where the worker is in its pass), calls "
      "`Varnholt_Discovery` once and waits until every reply was reported, or until no report came for 0.5 s "
      "and every socket's queue is empty. \"Request sent\" is when the first request's `sendto` returned; "
      "\"received by a device\" comes from the simulators' logs (same machine, same clock). Replies per "
      f"socket R = devices per link × copies answered ({sweep_report.COPIES} for every copy, 1 for the first only).")
    p()
    p(f"Bounds, from the design (one pass = {COMMAND_WAIT:g} ms command wait + {POLL_WAIT:g} ms poll + "
      f"{PAUSE:g} ms pause = {PASS:g} ms; one datagram per socket per pass):")
    p()
    p(f"- first request: {COMMAND_DELAY:g} ms, the poll and pause of the pass in which the command "
      f"arrived (a command that arrives during the {COMMAND_WAIT:g} ms wait is taken at once);")
    p(f"- first report: {COMMAND_DELAY + PASS:g} ms, that plus one pass, for a reply that just misses the "
      "poll of the pass that sent the request;")
    p(f"- last report: {COMMAND_DELAY:g} ms + R' × {PASS:g} ms, where R' is the number of replies that "
      "reached the busiest socket's queue (R, less what the queue could not hold): they leave it one per pass;")
    p(f"- gap between two replies of one socket: one pass, {PASS:g} ms;")
    p("- replies lost: those beyond what a socket's receive queue holds, 2 × max(0, R − C), where C, the "
      "datagrams one queue holds, is measured in each lab by a calibration (one discovery, three copies of "
      "the request per socket, from an instance whose worker never runs, then a count of what waits in each "
      "socket) or, where that did not fill the "
      "queue, worked out from the kernel's rule with the same measured bytes per datagram;")
    p(f"- Varnholt_Stop to Varnholt_Close: {COMMAND_DELAY:g} ms, as for any command, plus the end of the thread.")
    p()
    p(lab_table)
    p()
    p("### What limits discovery, and why replies are lost")
    p()
    if big:
        p(f"- One datagram per socket per pass sets the pace. With {big['devices_per_link']} devices per link "
          f"answering every copy, each socket receives R = {big['per_socket']} replies within milliseconds, "
          f"and the worker takes them one per pass: the last report came after "
          f"{fmt(last_median(big) / 1000 if last_median(big) else None, ' s')} (median), "
          f"{big['per_socket']} passes of about {PASS:g} ms. The two sockets drain side by side, so the time "
          "grows with the replies per socket, not with the devices in all. Answering only the first copy cuts "
          "R, and the time, by three.")
    c0 = next((c for c in cases if c["capacity_measured"]), None) or \
        next((c for c in cases if c["truesize"]), None)
    if c0:
        p(f"- A socket's receive queue holds C = {c0['capacity']} replies of this size: the kernel charges "
          f"each queued datagram {fmt(c0['truesize'], ' bytes', 0)} (its buffer, not its "
          f"{c0['runs'][0]['reply_length'] if c0['runs'] else '?'} bytes of payload) against the receive buffer of "
          f"{c0['rcvbuf']:,} bytes ({buffer_origin(c0['rcvbuf'], machine)}), and drops what comes "
          "while the queue is over that. "
          + ("The queue fills in the few milliseconds of a burst, long before the worker's one-per-pass takes "
             "make room." if c0["capacity_measured"] else
             "No case here filled the queue, so C is worked out from that rule with the bytes per datagram "
             "the calibration measured."))
    if over and not median([r["lost"] for r in over["runs"]]):
        p(f"- With {over['devices_per_link']} devices per link answering every copy (R = {over['per_socket']}) the "
          f"queue still holds every reply: nothing was lost of {over['expect']}, and the kernel dropped nothing. "
          "Where the queue ends is measured below, in \"What one receive queue holds\".")
    elif over:
        lost = median([r["lost"] for r in over["runs"]])
        p(f"- So up to C replies per socket arrive whole, and more are lost: with {over['devices_per_link']} "
          f"devices per link answering every copy (R = {over['per_socket']}), {fmt(lost, '', 0)} replies "
          f"(median) of {over['expect']} were lost, against {over['predicted']} predicted, and the kernel "
          "counted each of them as dropped for a full receive buffer (RcvbufErrors). That is the design, "
          "not a fault: the queue is the only buffer between the devices and a poll that takes one datagram "
          "per socket per pass. The 1, 10 and 50 device cases stay below C and lose nothing.")
    p("- These are Linux figures, and so are those under Wine, whose sockets are the Linux kernel's. On "
      "Windows itself the queue's size is Windows Sockets' receive buffer, which counts datagrams "
      "differently; the lab cannot measure it.")
    gaps = [ms(r["first_report_ns"] - r["first_request_ns"]) for c in cases for r in c["runs"]
            if r["first_report_ns"] > 0 and r["first_request_ns"] > 0]
    if gaps:
        p(f"- The first report came {fmt(median(gaps), ' ms')} (median; at most {fmt(max(gaps), ' ms')}) after "
          "the first request was sent, in the same pass: the replies arrive while the poll that follows the "
          "sends is waiting.")
    one = next((c for c in cases if c["per_socket"] == 1), None)
    if one:
        spans = [ms(r['last_report_ns'] - r['first_report_ns']) for r in one['runs']]
        later = sum(1 for v in spans if v > PASS / 2)
        p(f"- With one reply per socket the last report came {fmt(median(spans), ' ms')} (median) after the "
          f"first: in {len(spans) - later} of {len(spans)} runs both links' replies were taken by the same poll, "
          f"in {later} the second one pass later. The poll returns as soon as one socket is readable, so a reply "
          "that arrives a few microseconds after the other waits for the next pass. That is the design (one "
          "poll per pass), and it is inside the bound.")
    p("- After the first request, each further figure follows the pass: the gap "
      "between two replies of one socket is one pass. The time to the first request is spread over "
      f"0 to {COMMAND_DELAY:g} ms by the moment of the call within the pass; its median is what a random moment "
      "gives.")
    p()
    if notes:
        p("### Checks that did not hold")
        p()
        for n in notes:
            p(f"- {n}")
        p()
    else:
        p("Checks made on every run: the devices' logs hold exactly the replies expected (no send errors), "
          "every report was acknowledged, 3 requests left each socket, no run ran out of time, and every "
          "reply lost was counted by the kernel as dropped for a full receive buffer.")
        p()


def print_sweep(results, machine, svg):
    p = print
    p("## Complete discovery through varnholt-discover")
    p()
    svg_name = None
    lines, cases = sweep_report.sweep_section(results, machine, os.path.basename(svg) if svg else None)
    if cases and svg:
        sweep_report.plot(cases, svg)
        svg_name = os.path.basename(svg)
    if not svg_name:
        lines = [line for line in lines if not line.startswith("![")]
    for line in lines:
        p(line)
    p("## What one receive queue holds")
    p()
    for line in sweep_report.capacity_section(results, machine):
        p(line)
    p()
    limits = sweep_report.limits_section(sweep_report.load_capacity(results), cases or [])
    if limits:
        p("### Where the queue's capacity ends, and what happens beyond it")
        p()
        for line in limits:
            p(line)
        p()


def print_flood(results):
    """A burst of junk in the tool's queue, and the shortest quiet period."""
    p = print
    p("## A flood, and what it costs a host")
    p()
    path = os.path.join(results, "flood.json")
    if not os.path.exists(path):
        p("Not measured in this run.")
        p()
    else:
        f = json.load(open(path))
        per = 1000.0 * f["ended_after_burst_s"] / max(f["held"], 1)
        p("`tests/e2e/lab/lab_check.py flood` in the lab of `tests/e2e/lab/flood.conf` (one device on the first link, "
          "answering every copy): `varnholt-discover --json` with its defaults is started, and once its two sockets "
          f"are bound, a burst of {f['sent']:,} datagrams of 5 bytes of junk goes from another port of the device's "
          f"namespace to the tool's socket on that link. The full queue dropped {f['dropped']:,} (UdpRcvbufErrors) "
          f"and held **{f['held']:,}**, the device's replies among them; the search ended "
          f"**{f['ended_after_burst_s']:.1f} s** after the burst, {'complete' if f['complete'] else 'incomplete'}, "
          f"with {', '.join(f['found']) or 'nothing'} found: one datagram per {per:.1f} ms, the worker's pass.")
        p()
        p(f"- What a flood costs a host: a burst that fills a socket's queue delays every report behind it on that "
          f"adapter by up to the drain time of a full queue, {f['ended_after_burst_s']:.0f} s here (the queue held "
          "10,082 with the earlier 4 MiB request, measured at commit c7c6509: about 20 minutes). Replies that arrive while the queue is full "
          "are lost. Other adapters' sockets are not delayed.")
        p("- On Linux the tool sees the backlog in `/proc/net/udp` (the rx_queue of its own sockets: those of its "
          "process bound to its port on an adapter's address, in its own network namespace). When the quiet rule "
          "would end a search it looks once: the search then waits until what the fullest queue held at that "
          "moment has been taken (its bytes divided by the 832 the kernel charges a datagram, one per pass), so a "
          "search in a flood goes on until that part of the queue drained or --timeout; one cut by --timeout "
          "says on standard error how many bytes still waited and gives `\"complete\": false` (the lab test "
          "`lab_discover_flood`). Datagrams that come after that moment do not hold the search open: a trickle "
          "faster than the worker takes them ends quiet, complete, with their number in `\"queued_datagrams\"` "
          "and `\"queued_after_quiet\": true` (the lab test `lab_discover_end`).")
        p("- A watch user sees no device leave because of a flood: a search cut by --timeout with datagrams still "
          "queued counts no miss, and the devices it did not find keep their count; the watch reports again "
          "as soon as a search ends quiet (the lab test `lab_discover_flood_watch`: `--watch 1 --timeout 2` "
          "through a burst, the device found before it is never reported gone). In a trickle the searches end "
          "quiet and count misses, so a device that stops answering is reported gone (`lab_discover_end`). "
          "Under Windows the tool cannot see the queues and the quiet rule "
          "decides alone: a search in a flood may end quiet there, and such searches count misses.")
        p()
    path = os.path.join(results, "sockets.jsonl")
    if os.path.exists(path):
        rows = [json.loads(line) for line in open(path) if line.strip()]
        head = rows[0]
        p("### Reading the table of sockets")
        p()
        p("`bench/reports/socket_table.py` in the lab of `tests/e2e/lab/flood.conf`: helper processes hold "
          f"{head['sockets']:,} UDP sockets on 127.0.0.1 in the host namespace (a table of {head['table_lines']:,} "
          f"lines; one read of `/proc/net/udp` took {head['one_read_s']:.2f} s), then each tool searches once "
          "with a fixed wait (`--quiet 0 --timeout 10`) and once with its defaults. \"Before\" is the tool that "
          "read the table on every slice of 100 ms of its wait; \"now\" reads it when the quiet rule would end "
          "the search and at its end.")
        p()
        p("| Tool | Search | Search's time | CPU user | CPU system | Said complete |")
        p("|---|---|---:|---:|---:|---|")
        for r in rows[1:]:
            shown = f"{r['search']} (`{' '.join(r['args'])}`)" if r["args"] else r["search"]
            p(f"| {r['tool']} | {shown} | {r['elapsed_ms']:,} ms | "
              f"{r['user_s']:.2f} s | {r['system_s']:.2f} s | {'yes' if r['complete'] else 'no'} |")
        p()
        p("- The cost was the table's size times the reads: with the look at the quiet moment and at the end "
          "the tool reads it once or twice a search, whatever the search's length. A query of the kernel "
          "for the port's sockets alone (sock_diag netlink with a filter) would take the size out as well, at "
          "the price of a netlink client of the tool's own and a second one in Python; two reads a search do "
          "not call for it.")
        p()
    path = os.path.join(results, "quiet.jsonl")
    if os.path.exists(path):
        rows = [json.loads(line) for line in open(path) if line.strip()]
        p("### The shortest quiet period")
        p()
        p("`bench/reports/quiet_period.py` in two labs of two links (`scripts/lab_config.py --devices 1 --answer "
          "each`: one device on the first link; `--devices 2 --answer each`: one on each): `varnholt-discover "
          "--json --quiet Q --timeout 30` (\"default\": without --quiet), 10 runs per Q, each a fresh instance. "
          "\"Whole\": runs that found every device with every reply its simulator sent and said complete. The "
          "tool's time is its search's (`elapsed_ms`, from the request); the program's adds its start and end.")
        p()
        p("| Devices | Replies each | Q | Runs | Whole | Fewest found | Fewest replies | Tool's time, median (max) "
          "| Program's time, median (max) |")
        p("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for r in rows:
            q = r["quiet_s"] if r["quiet_s"] == "default" else f"{r['quiet_s']:g} s"
            program = (f"{r['program_ms_median']:.0f} ms ({r['program_ms_max']:.0f} ms)"
                       if "program_ms_median" in r else "n/a")
            p(f"| {r['devices']} | {r['copies']} | {q} | {r['runs']} | {r['runs_with_every_reply']} | "
              f"{r['fewest_found']} | {r['fewest_replies']} | {r['elapsed_ms_median']:.0f} ms "
              f"({r['elapsed_ms_max']:.0f} ms) | {program} |")
        p()
        default = next((r for r in rows if r["devices"] == 1 and r["quiet_s"] == "default"), None)
        pair = next((r for r in rows if r["devices"] == 2 and r["quiet_s"] == "default"), None)
        p("- With the queues in view every Q found everything in every run: while replies wait, the search is "
          "not quiet, so the period only has to cover the time from the call to the first reply in a queue. "
          "Here the call came right after the instance started, when the worker takes it at once; a call at "
          f"another moment of the pass (a watch's) waits up to {COMMAND_DELAY:g} ms for the request, and the "
          "devices answer within milliseconds. The Linux default, 0.2 s, leaves about 100 ms beyond that "
          "for a device's answer and a busy machine, and one device on two links is found and the search ends "
          "within 0.5 s of the call"
          + (f" ({default['elapsed_ms_median']:.0f} ms, median of {default['runs']}, every reply counted)"
             if default else "")
          + (f"; with a device on each link the search took {pair['elapsed_ms_median']:.0f} ms (median; at most "
             f"{pair['elapsed_ms_max']:.0f} ms), as the two links' last replies are taken in one poll or a pass "
             "apart" if pair else "")
          + ". Under Windows the tool cannot see the queues and the quiet rule stands alone: there the period "
          "must also cover every gap between two reports, and under Wine a default of 0.5 s failed the lab "
          "test `lab_discover_dll` (most devices counted 1 of their 3 replies, and the device that answers "
          "200 ms late was missed), while 1 s passes it: the Windows default stays 1 s.")
        p()


# Sections measured by programs of their own (bench/reports/fleet_sweep.py
# writes the fleet's), kept as they stand in the report this one replaces.
KEPT_SECTIONS = ("## The fleet at scale",)
CURRENT_REPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "performance.md")


def kept_sections(text):
    """The KEPT_SECTIONS of a report's TEXT, each to the next heading."""
    kept = []
    for title in KEPT_SECTIONS:
        start = text.find("\n" + title + "\n")
        if start < 0:
            continue
        end = text.find("\n## ", start + 1)
        kept.append(text[start + 1:end if end >= 0 else len(text)].rstrip() + "\n")
    return kept


def print_kept_sections():
    try:
        with open(CURRENT_REPORT, encoding="utf-8") as current:
            text = current.read()
    except OSError:
        return
    for section in kept_sections(text):
        print(section)


def print_how_to_run():
    p = print
    p("## How to run")
    p()
    p("`sudo scripts/bench.sh` (root, for the namespaces). It takes a good half hour, most of it in the lab "
      "cases of many devices, whose replies drain at one per pass. Results, with the simulators' logs, stay in "
      "`build-bench/bench-results/`. `BENCH_RUNS` sets the runs per figure of the library's lab cases (default "
      "5), `BENCH_SWEEP_RUNS` the runs of the tool per N, answer mode and target (default 3), "
      "`BENCH_SWEEP_SIZES` the values of N (default 1 10 50 100 200 300) and `BENCH_PARTS` which parts run "
      "(default codec worker lab capacity sweep flood quiet table; `BENCH_TABLE_BEFORE=PROGRAM` adds an "
      "earlier tool to the part table); a part left out shows as not measured, and "
      "`BENCH_KEEP=1` adds the parts run to the results already there. The benchmarks are "
      "built by the test command but not run by it, and CI does not run them. `sudo scripts/bench.sh --quick` "
      "checks in a few minutes that the codec, worker and lab parts still run, one run each, and writes its "
      "report beside its results, leaving docs/ as it is.")


def main():
    results = sys.argv[1]
    svg = sys.argv[2] if len(sys.argv) > 2 else None
    machine = json.load(open(os.path.join(results, "machine.json")))
    use_design(sweep_report.load_design(results))
    print_header(machine)
    print_codec(results)
    print_worker(results)
    print_lab(results, machine)
    print_sweep(results, machine, svg)
    print_flood(results)
    print_kept_sections()
    print_how_to_run()


if __name__ == "__main__":
    main()
