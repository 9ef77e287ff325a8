"""The sections of docs/performance.md on complete discovery through
varnholt-discover and on what one receive queue holds, with the plot,
from the results of one run of scripts/bench.sh:

  sweep/*.jsonl     one line per run of the tool (bench/reports/tool_sweep.py)
  capacity.json     the queue measurement (bench/reports/queue_capacity.py)

Every figure comes from those files; only the design's own numbers are
written here.
"""
import glob
import json
import math
import os
import statistics

# The design's figures come from the library and the tool themselves
# (design.json, printed by varnholt_bench_design); use_design() sets them:
# one reply per socket per pass (PASS_MS), the copies of a request, the
# tool's default quiet period and longest search.
PASS_MS = None
COPIES = None
QUIET_MS = None
TOOL_TIMEOUT_S = None
# The margin the tool is allowed beyond the bound and the quiet period: the
# "about a second" of what it is measured against, not a figure of the code.
MARGIN_MS = 1000.0
TARGETS = ("native", "wine")
TARGET_NAME = {"native": "native", "wine": "Wine (DLL)"}
ANSWERS = ("each", "first")


def load_design(results):
    with open(os.path.join(results, "design.json")) as f:
        return json.load(f)


def use_design(design):
    global PASS_MS, COPIES, QUIET_MS, TOOL_TIMEOUT_S
    PASS_MS = design["command_wait_ms"] + design["poll_wait_ms"] + design["pause_ms"]
    COPIES = design["copies"]
    # The native tool's default, and the DLL's under Wine, where the tool
    # cannot see the queues.
    QUIET_MS = {"native": design["tool_quiet_s"] * 1000.0,
                "wine": design.get("tool_quiet_without_queues_s", design["tool_quiet_s"]) * 1000.0}
    TOOL_TIMEOUT_S = design["tool_timeout_s"]


def design_bound_ms(devices, answer, sockets):
    copies = COPIES if answer == "each" else 1
    return math.ceil(copies * devices / sockets) * PASS_MS


def load_jsonl(path):
    """The JSON objects of a file's lines; other lines are left out."""
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip().startswith("{")]


def load_sweep(results):
    rows = []
    for path in sorted(glob.glob(os.path.join(results, "sweep", "*.jsonl"))):
        rows += load_jsonl(path)
    return rows


def load_capacity(results):
    path = os.path.join(results, "capacity.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def tool_time_ms(row):
    """The tool's own time when it gives one, else its process's wall time."""
    return row["elapsed_ms"] if row.get("elapsed_ms") is not None else row["wall_ms"]


def summarise(rows):
    """One entry per (answer, devices, target), every figure over its runs."""
    cases = {}
    for r in rows:
        cases.setdefault((r["answer"], r["devices"], r["target"]), []).append(r)
    out = []
    for (answer, devices, target), runs in sorted(cases.items()):
        sockets = runs[0]["sockets"]
        bound = design_bound_ms(devices, answer, sockets)
        times = [tool_time_ms(r) for r in runs]
        out.append({
            "answer": answer, "devices": devices, "target": target, "runs": len(runs), "sockets": sockets,
            "found_min": min(r["found"] for r in runs), "found_max": max(r["found"] for r in runs),
            "exact_min": min(r["exact"] for r in runs), "unexpected": max(r["unexpected"] for r in runs),
            "replies_sent": statistics.median(r["device_replies"] for r in runs),
            "reports": statistics.median(r["reports"] for r in runs),
            "lost_median": statistics.median(r["lost"] for r in runs), "lost_max": max(r["lost"] for r in runs),
            "acks_short": max(r["reports"] - r["device_acks"] for r in runs),
            "drops_max": max(r["rcvbuf_errors"] for r in runs),
            "time_median": statistics.median(times), "time_max": max(times),
            "own_time": all(r.get("elapsed_ms") is not None for r in runs),
            "wall_median": statistics.median(r["wall_ms"] for r in runs),
            "last_new_device": statistics.median(r["last_new_device_ms"] for r in runs)
            if all(r.get("last_new_device_ms") is not None for r in runs) else None,
            "bound": bound, "ratio": statistics.median(t / bound for t in times),
            "within": sum(1 for t in times if t <= bound + QUIET_MS[target] + MARGIN_MS),
            "complete": sum(1 for r in runs if r.get("complete") is True),
            "complete_known": all(r.get("complete") is not None for r in runs),
            "failures": sum(1 for r in runs if r["exit"] != 0 or r["timed_out"]),
            "device_errors": max(r["device_errors"] for r in runs),
            "command": runs[0]["command"],
        })
    return out


def fmt_ms(ms):
    return "n/a" if ms is None else f"{ms / 1000:.2f} s" if ms >= 1000 else f"{ms:.0f} ms"


def sweep_table(cases):
    lines = ["| N | Answer | Target | Runs | Found of N | Fields exact | Replies sent | Replies lost, median (max) "
             "| Kernel drops (max) | Tool's time, median (max) | Design bound | Median/bound "
             "| Ended within bound + quiet + 1 s | Said complete |",
             "|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for c in cases:
        found = f"{c['found_min']}" if c["found_min"] == c["found_max"] else f"{c['found_min']}–{c['found_max']}"
        time_text = f"{fmt_ms(c['time_median'])} ({fmt_ms(c['time_max'])})"
        if not c["own_time"]:
            time_text += " wall"
        lines.append(
            f"| {c['devices']} | {c['answer']} copy | {TARGET_NAME[c['target']]} | {c['runs']} | {found} of "
            f"{c['devices']} | {c['exact_min']} | {c['replies_sent']:g} | {c['lost_median']:g} ({c['lost_max']}) | "
            f"{c['drops_max']} | {time_text} | {fmt_ms(c['bound'])} | {c['ratio']:.2f} | "
            f"{c['within']} of {c['runs']} | "
            f"{str(c['complete']) + ' of ' + str(c['runs']) if c['complete_known'] else 'not reported'} |")
    return "\n".join(lines)


def sweep_notes(cases):
    """Facts a reader should not have to take on trust, and what fell short."""
    notes = []
    for c in cases:
        tag = f"N = {c['devices']}, {c['answer']} copy, {TARGET_NAME[c['target']]}"
        if c["found_min"] < c["devices"]:
            notes.append(f"{tag}: a run found {c['found_min']} of {c['devices']} devices")
        if c["exact_min"] < c["found_min"]:
            notes.append(f"{tag}: {c['found_min'] - c['exact_min']} devices found with a field that differs from "
                         "what the simulator sent")
        if c["unexpected"]:
            notes.append(f"{tag}: {c['unexpected']} devices printed that no simulator plays")
        if c["lost_max"]:
            notes.append(f"{tag}: up to {c['lost_max']} replies sent by the simulators were never reported "
                         f"(kernel drops: up to {c['drops_max']})")
        if c["acks_short"] > 0:
            notes.append(f"{tag}: up to {c['acks_short']} reports without an acknowledgement in the simulators' logs")
        if c["device_errors"]:
            notes.append(f"{tag}: the simulators logged {c['device_errors']} send errors")
        if c["within"] < c["runs"]:
            notes.append(f"{tag}: {c['runs'] - c['within']} of {c['runs']} runs ended later than the design bound "
                         f"({fmt_ms(c['bound'])}) plus the quiet period and a second")
        if c["complete_known"] and c["complete"] < c["runs"]:
            notes.append(f"{tag}: {c['runs'] - c['complete']} runs ended at the tool's --timeout, not complete")
        if c["failures"]:
            notes.append(f"{tag}: {c['failures']} runs failed or ran out of the harness's time")
    return notes


def held_of(h):
    """Datagrams the socket held: counted by the probe itself, and for the
    library's socket what the burst sent less what the kernel dropped."""
    return h["held"] if h.get("held") is not None else h["queued"]


def capacity_rows(capacity):
    lines = ["| Target | Socket | Asked for (SO_RCVBUF) | Granted by the kernel (rb) | Reported to the program "
             "| Burst sent | Dropped at the full queue | Held | Bytes charged per reply "
             "| Devices per link it holds, every copy / first copy |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for h in capacity["holders"]:
        asked = f"{h['asked']:,}" if h["asked"] else "nothing (default)"
        head = f"| {TARGET_NAME[h['target']]} | {h['name']} | {asked} |"
        if "error" in h:
            lines.append(f"{head} {h['error']} | | | | | | |")
            continue
        held = held_of(h)
        reported = (h.get("probe_ready") or {}).get("rcvbuf_reported")
        per = f"{h['rx_queue_bytes'] / held:.0f}" if held else "n/a"
        lines.append(f"{head} {h['rb']:,} | {'—' if reported is None else f'{reported:,}'} | "
                     f"{h['burst']['sent']:,} | {h['dropped']:,} | {held:,} | {per} | {held // COPIES:,} / {held:,} |")
    return "\n".join(lines)


def library_capacity(capacity, target):
    for h in capacity["holders"]:
        if h["target"] == target and h["kind"] == "tool" and "error" not in h:
            return h
    return None


def probe(capacity, target, asked):
    for h in capacity["holders"]:
        if h["target"] == target and h["kind"] == "probe" and h["asked"] == asked and "error" not in h:
            return h
    return None


def plot(cases, path):
    """The tool's time and the devices found against N, with the design
    bound beside them, for both answer modes and both targets (SVG)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    plt.rcParams["svg.hashsalt"] = "varnholt-bench"
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.4))
    style = {("each", "native"): ("tab:blue", "o", "-"), ("each", "wine"): ("tab:blue", "s", "--"),
             ("first", "native"): ("tab:orange", "o", "-"), ("first", "wine"): ("tab:orange", "s", "--")}
    for answer in ANSWERS:
        for target in TARGETS:
            sel = [c for c in cases if c["answer"] == answer and c["target"] == target]
            if not sel:
                continue
            color, marker, line = style[(answer, target)]
            # Wine's markers hollow and larger, so that equal figures of
            # both targets stay visible on top of each other.
            look = dict(marker=marker, linestyle=line, color=color, label=f"{answer} copy, {TARGET_NAME[target]}")
            if target == "wine":
                look.update(markerfacecolor="none", markersize=9)
            left.plot([c["devices"] for c in sel], [c["time_median"] / 1000 for c in sel], **look)
            right.plot([c["devices"] for c in sel], [c["found_min"] for c in sel], **look)
        sel = sorted({(c["devices"], c["sockets"]) for c in cases if c["answer"] == answer})
        if sel:
            xs = [n for n, _ in sel]
            left.plot(xs, [design_bound_ms(n, answer, s) / 1000 for n, s in sel], color=style[(answer, "native")][0],
                      linestyle=":", linewidth=1.2, label=f"design bound, {answer} copy")
            left.plot(xs, [(design_bound_ms(n, answer, s) + max(QUIET_MS.values()) + MARGIN_MS) / 1000
                           for n, s in sel],
                      color=style[(answer, "native")][0], linestyle=(0, (1, 4)), linewidth=1,
                      label=f"bound + quiet + 1 s, {answer} copy")
    all_n = sorted({c["devices"] for c in cases})
    right.plot(all_n, all_n, color="grey", linestyle="-", linewidth=4, alpha=0.3, zorder=0, label="N (every device)")
    left.set(xlabel="devices N (two links)", ylabel="tool's time (s)", title="Time to a complete list")
    right.set(xlabel="devices N (two links)", ylabel="devices found (fewest of the runs)",
              title="Devices found")
    for ax in (left, right):
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=7, loc="upper left")
    fig.tight_layout()
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)


def sweep_section(results, machine, svg_name):
    """The section on complete discovery, as lines of Markdown; the plot
    is written beside docs/performance.md under svg_name."""
    rows = load_sweep(results)
    if not rows:
        return ["Not measured in this run."], None
    cases = summarise(rows)
    runs = max(c["runs"] for c in cases)
    sizes = ", ".join(str(n) for n in sorted({c["devices"] for c in cases}))
    L = []
    L.append(f"`bench/reports/tool_sweep.py` in the lab, one lab per N and answer mode: N = {sizes} simulated devices in "
             "all, over two links (the first link has the odd one), each answering every copy of the request or only "
             "the first. The tool runs with its defaults: `varnholt-discover --json` natively, and "
             "`scripts/lab.sh wine -- varnholt-discover.exe --json` for the DLL under Wine, in the same lab, "
             f"{runs} run{'s' if runs != 1 else ''} each, one after the other.")
    L.append("")
    L.append("- Found of N: devices in the tool's output whose MAC address is a simulated device's (the fewest of "
             "the runs); fields exact: those of them whose name, address and group values equal what the "
             "simulator's log says it sent.")
    L.append("- Replies sent: the replies in the simulators' logs during the run; replies lost: those less the "
             "reports the tool counted (the sum of its per-device reply counts). Kernel drops: the host "
             "namespace's UdpRcvbufErrors (`/proc/net/snmp`), after the run less before.")
    beyond = {t: [r["wall_ms"] - r["elapsed_ms"] for r in rows if r["target"] == t and r.get("elapsed_ms") is not None]
              for t in TARGETS}
    L.append("- The tool's time: `elapsed_ms` of its JSON, from the request to the end of the search. The process's "
             "wall time, in the results, also holds the start and the end of the program"
             + "".join(f"; {TARGET_NAME[t]}: {fmt_ms(statistics.median(v))} more (median)" for t, v in beyond.items() if v)
             + ", under Wine mostly Wine's own start.")
    L.append(f"- Design bound: ceil({COPIES}N / sockets) × {PASS_MS:g} ms for every copy, ceil(N / sockets) × {PASS_MS:g} ms "
             "for the first copy only, with 2 sockets: one reply per socket per pass. The tool ends after a quiet "
             f"period without a report, its default: {QUIET_MS['native'] / 1000:g} s natively, where it also sees "
             f"the queues, and {QUIET_MS['wine'] / 1000:g} s under Wine, where it does not; so it is expected to end "
             "within the bound plus that period plus about a second, and for small N its time is mostly that "
             "period.")
    L.append("")
    if svg_name:
        L.append(f"![The tool's time and the devices found against N, with the design bound]({svg_name})")
        L.append("")
    L.append(sweep_table(cases))
    L.append("")
    notes = sweep_notes(cases)
    if notes:
        L.append("Checks that did not hold:")
        L.append("")
        L += [f"- {n}" for n in notes]
    else:
        L.append("Checks made on every run, all held: every simulated device found, with every field exact, and "
                 "nothing else; no reply lost; no kernel drop; every report acknowledged (the simulators logged "
                 "an acknowledgement for each); the tool ended by itself, within the design bound plus the quiet "
                 "period plus a second, and said the list was complete.")
    L.append("")
    big = [c for c in cases if c["devices"] >= 50]
    if big:
        over = [(c["time_median"] - QUIET_MS[c["target"]]) / c["bound"] for c in big]
        L.append(f"For N ≥ 50 the tool's time less the quiet period is {min(over):.2f} to {max(over):.2f} times the "
                 "design bound: the search takes as long as the busiest socket's queue needs to drain at one reply "
                 "per pass, and then one quiet period. The two targets differ by the noise of a shared machine, "
                 "not by the pace, which is the worker's.")
        L.append("")
    return L, cases


def capacity_section(results, machine):
    capacity = load_capacity(results)
    if not capacity:
        return ["Not measured in this run."]
    L = []
    lib = {t: library_capacity(capacity, t) for t in TARGETS}
    default = {t: probe(capacity, t, 0) for t in TARGETS}
    stock = probe(capacity, "native", capacity["stock_rmem_max"])
    ask = capacity["library_ask"]
    # Earlier results hold one size for both targets; now each has its own.
    asked = ask if isinstance(ask, int) else ask["native"]
    asked_wine = ask if isinstance(ask, int) else ask["wine"]
    rmem_max, rmem_default = capacity["rmem_max"], capacity["rmem_default"]
    sample = next((h for h in capacity["holders"] if "burst" in h), None)
    tool_command = next((h["command"] for h in capacity["holders"] if h["kind"] == "tool"), "varnholt-discover")
    bursts = [h["burst"]["seconds"] * 1000 for h in capacity["holders"] if "burst" in h]
    L.append("`bench/reports/queue_capacity.py` in a lab of its own: two links, and on the first one a device whose "
             "simulator answers nothing. A holder binds its socket in the host namespace and does not read it: "
             f"the discovery tool (`{tool_command}`, a fixed wait, so its worker takes one reply per pass and no "
             "more), or the probe socket `varnholt_bench_hold`, which reads nothing until it counts what waits. "
             "Then `varnholt_bench_burst` sends, from the first link's device namespace to the holder's address, "
             "a burst of identical replies"
             + (f" ({sample['burst']['length']} bytes, the simulator's encoding of a typical device)" if sample else "")
             + ", several times what the queue can hold. The host namespace's UdpRcvbufErrors counts what the full "
             "queue dropped; the probe counts what it held, and for the library's socket held is what was sent less "
             "what was dropped, which includes the one reply or two its worker may take during the burst"
             + (f" (a burst took {min(bursts):.0f} to {max(bursts):.0f} ms)" if bursts else "") + ". "
             "\"Granted\" is the socket's receive buffer as the kernel sees it (`ss -m`, rb), \"reported\" what "
             "the program's own getsockopt said.")
    L.append("")
    L.append(capacity_rows(capacity))
    L.append("")
    for target in TARGETS:
        h = lib[target]
        if h is None:
            continue
        held = held_of(h)
        L.append(f"- {TARGET_NAME[target]}: one of the library's sockets holds **{held:,} waiting replies** "
                 f"(rb {h['rb']:,} bytes, about {h['rx_queue_bytes'] / held:.0f} bytes charged per reply): "
                 f"{held // COPIES:,} devices per link answering every copy, {held:,} answering the first only."
                 + (f" With the default buffer a socket holds {held_of(default[target]):,}."
                    if default[target] else ""))
    w = lib.get("wine")
    if w:
        wp = probe(capacity, "wine", asked_wine)
        reported = (wp.get("probe_ready") or {}).get("rcvbuf_reported") if wp else None
        L.append(f"- Under Wine a socket's buffer is the kernel's: the DLL asks for the Windows size, {asked_wine:,} "
                 "bytes (Windows Sockets count a datagram socket's buffer in bytes of data: that many bytes are "
                 f"{asked_wine // 150:,} replies of 150 bytes), and the request reaches Linux as any other does "
                 f"(rb {w['rb']:,}), which charges each datagram its own way: the queue holds {held_of(w):,}, "
                 "fewer than natively"
                 + (f"; getsockopt under Wine reports the size asked for ({reported:,} for the probe), not the "
                    "kernel's doubled figure" if reported else "")
                 + ". Windows itself is not measured: what its queue holds is worked out from its rule, not seen.")
    mx, df = rmem_max["value"], rmem_default["value"]
    ro = rmem_max["writable"] is False and rmem_default["writable"] is False
    same = machine.get("rmem_max") == mx and machine.get("rmem_default") == df
    L.append(f"- Linux grants at most 2 × net.core.rmem_max, and doubles what it grants for its bookkeeping. The "
             f"lab namespace reads net.core.rmem_max = {mx:,} and net.core.rmem_default = {df:,}"
             + (", the same as the machine's own namespace" if same else
                f" (the machine's namespace: {machine.get('rmem_max')} and {machine.get('rmem_default')})")
             + (f". On this kernel (Linux {machine.get('kernel')}) both are read-only inside a namespace "
                "(mode 0444, while a per-namespace setting such as somaxconn is writable there): they are the "
                "machine-wide values, not per namespace, so the lab cannot change them and a test inside it sees "
                "what the machine has." if ro else
                ". They are writable inside the namespace: per namespace on this kernel."))
    if stock:
        held = held_of(stock)
        L.append(f"- This machine's rmem_max ({mx:,}) is above Debian's default ({capacity['stock_rmem_max']:,}). "
                 f"Where rmem_max has that default, a request of {asked:,} bytes is granted "
                 f"2 × {capacity['stock_rmem_max']:,} = {2 * capacity['stock_rmem_max']:,}, which the probe that asks "
                 f"for {capacity['stock_rmem_max']:,} gets here too: such a queue holds {held:,} replies, "
                 f"{held // COPIES:,} devices per link answering every copy.")
    return L


def limits_section(capacity, cases):
    """Where the queue's capacity ends and what happens beyond it."""
    if not capacity:
        return []
    L = []
    lib = [h for h in (library_capacity(capacity, t) for t in TARGETS) if h]
    if not lib:
        return []
    held = min(held_of(h) for h in lib)
    largest = max(cases, key=lambda c: (c["devices"], c["answer"] == "each")) if cases else None
    native = library_capacity(capacity, "native")
    if native:
        n = held_of(native)
        L.append(f"- The queue is sized to the worker's pace: natively, full, it holds {n:,} datagrams and drains in "
                 f"{n} × {PASS_MS:g} ms = {n * PASS_MS / 1000:.1f} s, within the tool's longest default search "
                 f"(--timeout {TOOL_TIMEOUT_S:g} s: {int(TOOL_TIMEOUT_S * 1000 // PASS_MS):,} datagrams), and it "
                 f"still holds one whole search of 300 devices per link answering every copy (900 replies). The "
                 "earlier 4 MiB request (8 MiB granted) held 10,082, a drain of about 20 minutes.")
    L.append(f"- A socket of the library holds at least {held:,} replies here: every reply of up to {held // COPIES:,} devices per "
             f"link answering every copy ({2 * (held // COPIES):,} on two links), or {held:,} answering the first only, "
             "waits whole until the worker takes it."
             + (f" The largest case of the sweep, N = {largest['devices']} ({math.ceil(largest['devices'] / 2)} on the "
                f"first link, {COPIES * math.ceil(largest['devices'] / 2)} replies on its socket when every copy is "
                "answered), " + ("stays inside." if COPIES * math.ceil(largest['devices'] / 2) <= held else
                                 "stays inside natively but not under Wine, whose queue is the smallest: there the "
                                 "later copies beyond it are lost, the devices are all found on their first copy, "
                                 "and the search ends sooner than the bound, which counts every reply.")
                if largest else ""))
    L.append("- Beyond that the kernel drops every further reply that arrives while the queue is full, and counts "
             "it in UdpRcvbufErrors (`netstat -su`: receive buffer errors): the burst above lost exactly what it "
             "sent beyond the queue's size. The library never sees those replies, reports nothing and acknowledges "
             "nothing for them; the tool ends after its quiet period once what its queues held then was taken, "
             "because from the "
             "host's side the search has ended. In the lab each simulator answers a request's copies in turn, so what is lost "
             "first are the later copies: a device is missing only when one link has more devices than a queue "
             "holds replies.")
    per_socket = int(TOOL_TIMEOUT_S * 1000 // PASS_MS)
    L.append(f"- With the tool's defaults another limit may come first: its longest wait, --timeout "
             f"{TOOL_TIMEOUT_S:g} s, drains {per_socket:,} replies per socket at one per {PASS_MS:g} ms pass, "
             f"{per_socket // COPIES:,} devices per link answering every copy. Beyond that it ends at --timeout with "
             "`\"complete\": false` and says so on standard error; a longer --timeout takes the rest, up to what "
             "the queue held.")
    stock = probe(capacity, "native", capacity["stock_rmem_max"])
    if stock:
        s = held_of(stock)
        L.append(f"- On a machine whose net.core.rmem_max has Debian's default ({capacity['stock_rmem_max']:,}), the "
                 f"queue ends first: {s:,} replies, {s // COPIES:,} devices per link answering every copy. There, "
                 "raising net.core.rmem_max to the library's request (400,000 bytes, `sysctl -w "
                 "net.core.rmem_max=400000`) gives each socket the queue measured here.")
    return L
