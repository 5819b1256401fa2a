#!/usr/bin/python3
"""Tables and plots of the relay benchmark (bench/run.sh writes the inputs).

  plot.py table RESULTS.jsonl [--json OUT]   the side-by-side table; OUT: all lines as JSON
  plot.py latency RESULTS.json --out PNG     latency by percentile at the fixed send rate
  plot.py sweep SWEEP.jsonl [--json OUT] --out PNG   deliveries/s against room size
  plot.py half-rate RESULTS.jsonl --server S  half of S's median fan-out message rate
  plot.py isolation ISOLATION.jsonl [--json OUT] [--md OUT]   the isolation table (markdown)

Where the throughput scenarios ran in several rounds, each figure is the median round.

Each input line is one JSON object printed by the load generator. Plots need Debian's
python3-matplotlib; the table needs nothing beyond the standard library.
"""
import argparse
import json
import os
import sys
import time

SERVER_ORDER = ["quelvant", "raw-limit", "node-ws", "python-websockets"]
REFS = ["raw-limit", "node-ws"]


def read_lines(path):
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    print(f"plot.py: not JSON, skipped: {line[:80]}", file=sys.stderr)
    return out


def read_results(path):
    if path.endswith(".jsonl"):
        return read_lines(path)
    with open(path, encoding="utf-8") as f:
        return json.load(f)["results"]


def write_json(lines, path):
    doc = {
        "generated": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "cpus": os.cpu_count(),
        "load_average_at_start": os.environ.get("BENCH_LOAD_START", ""),
        "results": lines,
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1)


def servers_of(lines):
    seen = [l["server"] for l in lines if "server" in l]
    known = [s for s in SERVER_ORDER if s in seen]
    return known + sorted(set(seen) - set(known))


def si(v):
    for div, unit in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(v) >= div:
            return f"{v / div:.3g}{unit}"
    return f"{v:.3g}"


def key(name):
    return lambda r: r.get(name)


def lat(q):
    return lambda r: r.get("latency_us", {}).get(q)


def cpu_ns_per_delivery(r):
    """Server CPU time per delivery: CPU seconds per wall second x 1e9 / deliveries per second."""
    cpu, rate = r.get("server_cpu_pct"), r.get("deliveries_per_s")
    if not isinstance(cpu, (int, float)) or cpu < 0 or not rate:
        return None
    return cpu / 100 * 1e9 / rate


def whole(v):
    return f"{v:.0f}"


# (label, scenario, payload, the figure of a result line, its format)
METRICS = [
    ("fan-out 1x1000, 64 B: deliveries/s", "fanout", 64, key("deliveries_per_s"), si),
    ("fan-out 1x1000, 64 B: server CPU %", "fanout", 64, key("server_cpu_pct"), whole),
    ("fan-out 1x1000, 64 B: server CPU ns per delivery", "fanout", 64, cpu_ns_per_delivery, whole),
    ("fan-out 1x1000, 1 KiB: deliveries/s", "fanout", 1024, key("deliveries_per_s"), si),
    ("fan-out 1x1000, 1 KiB: server CPU ns per delivery", "fanout", 1024, cpu_ns_per_delivery,
     whole),
    ("fan-out 1x1000, 1 KiB: MB/s", "fanout", 1024, key("mb_per_s"), whole),
    ("100 rooms x 10, 64 B: deliveries/s", "rooms", 64, key("deliveries_per_s"), si),
    ("100 rooms x 10, 64 B: server CPU ns per delivery", "rooms", 64, cpu_ns_per_delivery, whole),
    ("latency at half rate: p50 us", "latency", 64, lat("p50"), si),
    ("latency at half rate: p99 us", "latency", 64, lat("p99"), si),
    ("latency at half rate: p99.9 us", "latency", 64, lat("p999"), si),
    ("latency at half rate: max us", "latency", 64, lat("max"), si),
    ("connect: connections/s", "connect", None, key("conns_per_s"), si),
    ("connect: RSS bytes per idle connection", "connect", None, key("rss_per_conn_bytes"), whole),
]


def find(lines, server, scenario, payload, get=None):
    """The result line of one server and scenario; of several rounds, the one whose
    figure (by `get`, else deliveries per second) is the median."""
    found = []
    for r in lines:
        if r.get("server") != server or r.get("scenario") != scenario:
            continue
        if payload is not None and r.get("payload") != payload:
            continue
        if scenario == "fanout" and r.get("clients_per_room") != 1000:
            continue
        found.append(r)
    if len(found) <= 1:
        return found[0] if found else None
    get = get or key("deliveries_per_s")
    valued = [r for r in found if isinstance(get(r), (int, float))]
    if not valued:
        return found[0]
    valued.sort(key=get)
    return valued[(len(valued) - 1) // 2]


def round_lines(lines, server, scenario, payload):
    return [r for r in lines if r.get("server") == server and r.get("scenario") == scenario
            and (payload is None or r.get("payload") == payload) and r.get("ok")
            and (scenario != "fanout" or r.get("clients_per_room") == 1000)]


def rounds(lines, server, scenario, payload):
    return len(round_lines(lines, server, scenario, payload))


def paired(lines, server, ref, scenario, payload, get):
    """The ratio to `ref` round by round: the servers take turns within a round, so
    these pairs ran closest in time, which matters on a machine whose speed drifts."""
    mine = [get(r) for r in round_lines(lines, server, scenario, payload)]
    theirs = [get(r) for r in round_lines(lines, ref, scenario, payload)]
    if len(mine) < 2 or len(mine) != len(theirs):
        return None
    if not all(isinstance(v, (int, float)) and v > 0 for v in mine + theirs):
        return None
    return [a / b for a, b in zip(mine, theirs)]


def notes(r):
    out = []
    for key in ("lost", "members_short", "duplicates", "reordered", "failed",
                "closed_by_server", "protocol_errors"):
        if r.get(key):
            out.append(f"{key} {r[key]}")
    if r.get("scenario") == "latency":
        out.append(f"at {si(r.get('rate', 0))} msg/s")
    if r.get("scenario") == "connect":
        out.append(f"{r.get('connections', 0)} conns, probe {r.get('probe_delivered', 0)}")
    if r.get("error"):
        out.append("ERROR " + r["error"][:60])
    return ", ".join(out)


def table(lines):
    load = os.environ.get("BENCH_LOAD_START")
    if load:
        print(f"({os.cpu_count()} cores, load average at start {load}; ratios within this run)")
    servers = servers_of(lines)
    unavailable = {l["server"]: l["unavailable"] for l in lines if l.get("unavailable")}
    rows = [("metric", "server", "figure", "/raw-limit", "/node-ws", "notes")]
    for label, scen, payload, get, fmt in METRICS:
        first = True
        for s in servers:
            if s in unavailable:
                continue
            r = find(lines, s, scen, payload, get)
            v = get(r) if r else None
            fig = fmt(v) if isinstance(v, (int, float)) and v >= 0 else "n/a"
            ratios = []
            for ref in REFS:
                rr = find(lines, ref, scen, payload, get)
                rv = get(rr) if rr else None
                ok = isinstance(v, (int, float)) and isinstance(rv, (int, float))
                ratios.append(f"{v / rv:.3g}" if ok and v >= 0 and rv > 0 else "-")
            note = notes(r) if r else "not run"
            n = rounds(lines, s, scen, payload)
            if n > 1:
                note = f"median of {n} rounds" + (", " + note if note else "")
                per = paired(lines, s, REFS[0], scen, payload, get) if s != REFS[0] else None
                if per:
                    note += ", /raw-limit by round " + " ".join(f"{x:.2f}" for x in per)
            rows.append((label if first else "", s, fig, ratios[0], ratios[1], note))
            first = False
    widths = [max(len(row[i]) for row in rows) for i in range(5)]
    for row in rows:
        cells = [row[0].ljust(widths[0]), row[1].ljust(widths[1])]
        cells += [row[i].rjust(widths[i]) for i in (2, 3, 4)]
        print("  ".join(cells) + ("  " + row[5] if row[5] else ""))
    for s, why in unavailable.items():
        print(f"{s}: unavailable ({why})")


def percentile_plot(lines, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 5))
    drawn = 0
    for s in servers_of(lines):
        r = find(lines, s, "latency", 64)
        if not r or not r.get("latency_hist_ns"):
            continue
        hist = sorted(r["latency_hist_ns"])
        total = sum(n for _, n in hist)
        xs, ys, seen = [], [], 0
        for v, n in hist:
            seen += n
            q = min(seen / total, 1 - 1e-6)
            xs.append(1 / (1 - q))
            ys.append(v / 1e3)
        ax.plot(xs, ys, drawstyle="steps-post",
                label=f"{s} ({si(r.get('rate', 0))} msg/s x {r.get('members', 0)} members)")
        drawn += 1
    if not drawn:
        print("plot.py: no latency histogram in the results", file=sys.stderr)
        return 1
    ax.set_xscale("log")
    ax.set_yscale("log")
    ticks = [2, 10, 100, 1000, 10000]
    ax.set_xticks(ticks)
    ax.set_xticklabels(["50%", "90%", "99%", "99.9%", "99.99%"])
    ax.set_xlim(1, 1e5)
    ax.set_xlabel("percentile of deliveries")
    ax.set_ylabel("send to receipt, us")
    ax.set_title("Latency at half of each server's fan-out saturation rate (1 room, 64 B)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    print(f"plot.py: wrote {out}", file=sys.stderr)
    return 0


def sweep_plot(lines, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax, cpu_ax) = plt.subplots(1, 2, figsize=(12, 5))
    for s in servers_of(lines):
        runs = sorted((r for r in lines if r.get("server") == s and r.get("scenario") == "fanout"
                       and r.get("deliveries_per_s")), key=lambda r: r["members"])
        if runs:
            ax.plot([r["members"] for r in runs], [r["deliveries_per_s"] for r in runs],
                    marker="o", label=s)
        cpu = [(r["members"], cpu_ns_per_delivery(r)) for r in runs]
        cpu = [(m, v) for m, v in cpu if v is not None]
        if cpu:
            cpu_ax.plot([m for m, _ in cpu], [v for _, v in cpu], marker="o", label=s)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("members in the room (backend included)")
    ax.set_ylabel("deliveries per second")
    ax.set_title("Fan-out throughput against room size (64 B, one backend)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    cpu_ax.set_xscale("log")
    cpu_ax.set_yscale("log")
    cpu_ax.set_xlabel("members in the room (backend included)")
    cpu_ax.set_ylabel("server CPU ns per delivery")
    cpu_ax.set_title("Server CPU time per delivery")
    cpu_ax.grid(True, which="both", alpha=0.3)
    cpu_ax.legend()
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    print(f"plot.py: wrote {out}", file=sys.stderr)
    for s in servers_of(lines):
        pts = sorted((r["members"], r["deliveries_per_s"]) for r in lines
                     if r.get("server") == s and r.get("deliveries_per_s"))
        print(f"{s:>18}: " + "  ".join(f"{m} members {si(d)}/s" for m, d in pts))
    return 0


# The isolation scenario's targets: the pair's p99 during and after every attack, new
# pairs served during every attack, and for the two ping floods the resident memory's
# growth and its return.
P99_TARGET_MS = 50
RSS_GROWTH_TARGET_MIB = 64
RSS_RETURN_TARGET = 0.10
CASE_ORDER = ["ping-flood", "pong-flood", "room-flood", "bad-ids"]


def ms(v):
    if not isinstance(v, (int, float)):
        return "n/a"
    if v < 0:
        return "lost"
    return f"{v:.3g}" if v < 1000 else f"{v:.0f}"


def mib(kib):
    return f"{kib / 1024:.0f}" if isinstance(kib, (int, float)) and kib >= 0 else "n/a"


def attack_text(r):
    a = r.get("attack", {})
    c = r.get("case")
    out = []
    if c in ("ping-flood", "pong-flood"):
        out.append(f"{si(a.get('pings_sent', 0))} pings, {a.get('bytes_sent', 0) / 1e6:.0f} MB")
        if a.get("cut_off_s") is not None:
            out.append(f"attacker cut off at {a['cut_off_s']:.1f} s ({a.get('cut_off_why', '')})")
        else:
            out.append("attacker not cut off")
    elif c == "room-flood":
        out.append(f"{a.get('members_acked', 0)} members, {si(a.get('messages_sent', 0))} msgs, "
                   f"{si(a.get('deliveries_per_s', 0))} deliveries/s")
        if a.get("members_under_a_tenth_of_median"):
            out.append(f"{a['members_under_a_tenth_of_median']} members starved")
    elif c == "bad-ids":
        joined = a.get("joined_s")
        last = a.get("last_member_closed_s")
        out.append(f"{a.get('members_acked', 0)} joined"
                   + (f" by {joined:.1f} s" if joined is not None else " (not all)")
                   + f", {a.get('members_closed_by_server', 0)} closed by the server"
                   + (f" by {last:.1f} s" if last is not None else ""))
    if r.get("killed"):
        out.append(f"KILLED at {r.get('killed_at_s', 0):.1f} s, "
                   f"RSS {mib(r.get('killed_rss_kib'))} MiB")
    if r.get("server_exited"):
        out.append("server exited")
    log = r.get("server_log_bytes", -1)
    if isinstance(log, (int, float)) and log >= 0:
        out.append(f"log {log / 1e6:.3g} MB")
    return "; ".join(out)


def isolation_targets(r):
    """(p99, new pairs, RSS growth, RSS return): True, False, or None where it does not apply."""
    w = r.get("windows", {})
    p99s = [w.get(k, {}).get("pair", {}).get("p99_ms") for k in ("attack", "after")]
    p99_ok = all(isinstance(v, (int, float)) and 0 <= v <= P99_TARGET_MS for v in p99s)
    np = w.get("attack", {}).get("new_pairs", {})
    pairs_ok = np.get("started", 0) > 0 and np.get("served") == np.get("started")
    growth_ok = back_ok = None
    if r.get("case") in ("ping-flood", "pong-flood"):
        before, peak, after = (r.get(k, -1) for k in
                               ("rss_before_kib", "rss_attack_peak_kib", "rss_after_kib"))
        growth_ok = before >= 0 and peak >= 0 and peak - before < RSS_GROWTH_TARGET_MIB * 1024
        back_ok = before > 0 and after >= 0 and abs(after - before) <= RSS_RETURN_TARGET * before
    return p99_ok and not r.get("killed"), pairs_ok, growth_ok, back_ok


def isolation_table(lines):
    out = []
    load = os.environ.get("BENCH_LOAD_START")
    if load:
        out.append(f"({os.cpu_count()} cores, load average at start {load})")
        out.append("")
    out.append("| case | server | pair p50 / p99 ms: before; attack; after "
               "| new pairs served: before; attack; after "
               "| RSS MiB: before; attack peak; after | attack | targets |")
    out.append("|---|---|---|---|---|---|---|")
    cases = [c for c in CASE_ORDER if any(l.get("case") == c for l in lines)]
    cases += sorted({l.get("case") for l in lines if l.get("case") not in CASE_ORDER} - {None})
    for c in cases:
        for s in servers_of([l for l in lines if l.get("case") == c]):
            r = next((l for l in lines if l.get("case") == c and l.get("server") == s), None)
            if r is None:
                continue
            if r.get("unavailable") or "windows" not in r:
                why = r.get("unavailable") or r.get("error") or "no result"
                out.append(f"| {c} | {s} | {why} | | | | |")
                continue
            w = r["windows"]
            lat = "; ".join(f"{ms(w[k]['pair']['p50_ms'])} / {ms(w[k]['pair']['p99_ms'])}"
                            for k in ("before", "attack", "after"))
            pairs = "; ".join(f"{w[k]['new_pairs']['served']}/{w[k]['new_pairs']['started']}"
                              for k in ("before", "attack", "after"))
            rss = (f"{mib(r.get('rss_before_kib'))}; {mib(r.get('rss_attack_peak_kib'))}; "
                   f"{mib(r.get('rss_after_kib'))}")
            names = (f"p99 <= {P99_TARGET_MS} ms", "new pairs served",
                     f"RSS growth < {RSS_GROWTH_TARGET_MIB} MiB",
                     f"RSS back within {RSS_RETURN_TARGET:.0%}")
            marks = [f"{n}: {'met' if ok else 'MISSED'}"
                     for n, ok in zip(names, isolation_targets(r)) if ok is not None]
            text = attack_text(r)
            if r.get("error"):
                text += f"; ERROR {r['error']}"
            if r.get("note"):
                text += f"; {r['note']}"
            out.append(f"| {c} | {s} | {lat} | {pairs} | {rss} | {text} | {'; '.join(marks)} |")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("what", choices=["table", "latency", "sweep", "half-rate", "isolation"])
    ap.add_argument("--server", help="half-rate: the server whose fan-out rate is halved")
    ap.add_argument("input")
    ap.add_argument("--json", help="also write the lines as one JSON document")
    ap.add_argument("--out", help="PNG to write")
    ap.add_argument("--md", help="isolation: also write the table to this file")
    a = ap.parse_args()
    lines = read_results(a.input)
    if a.json:
        write_json(lines, a.json)
    if a.what == "table":
        table(lines)
        return 0
    if a.what == "isolation":
        text = isolation_table(lines)
        print(text, end="")
        if a.md:
            with open(a.md, "w", encoding="utf-8") as f:
                f.write(text)
        return 0
    if a.what == "half-rate":
        r = find(lines, a.server, "fanout", 64, key("msgs_per_s"))
        print(round((r or {}).get("msgs_per_s", 0) / 2))
        return 0
    if not a.out:
        ap.error("--out is needed for a plot")
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    return percentile_plot(lines, a.out) if a.what == "latency" else sweep_plot(lines, a.out)


if __name__ == "__main__":
    sys.exit(main())
