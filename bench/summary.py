#!/usr/bin/env python3
"""Prints the summary table of a benchmark run.

Usage: summary.py korvan_bench.json korvan_bench_validate.json

Reads the JSON that Google Benchmark writes (--benchmark_out) and turns the
counters into the ratios the targets are stated in.
"""
import json
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        name = b["name"].split("/min_time")[0].split("/iterations")[0]
        runs[name] = b
    return data.get("context", {}), runs


def fmt(x, style=".2f"):
    return "-" if x is None else format(x, style)


def main():
    ctx, main_runs = load(sys.argv[1])
    _, val_runs = load(sys.argv[2]) if len(sys.argv) > 2 else ({}, {})
    rows = []

    def row(what, value, target, ok, note=""):
        verdict = "-" if ok is None else ("met" if ok else "NOT MET")
        rows.append((what, value, target, verdict, note))

    def get(name, key):
        b = main_runs.get(name)
        if b is None or b.get("error_occurred"):
            return None
        return b.get(key)

    for name, label in (("BM_Echo", "echo 100 B"), ("BM_ChainedSend/256", "chained send 32 KB / 256"),
                        ("BM_ChainedSend/4096", "chained send 32 KB / 4096"),
                        ("BM_ChainedReceive", "chained receive 32 KB")):
        r, rc = get(name, "k_over_b"), get(name, "k_over_b_cpu")
        note = "wall %s us vs %s us (a: %s); cpu %s vs %s us" % (
            fmt(get(name, "k_us"), ".0f"), fmt(get(name, "b_us"), ".0f"), fmt(get(name, "a_us"), ".0f"),
            fmt(get(name, "k_us_cpu"), ".0f"), fmt(get(name, "b_us_cpu"), ".0f"))
        target = "<= 1.25" if name != "BM_ChainedReceive" else "(no target)"
        ok = None if r is None or name == "BM_ChainedReceive" else r <= 1.25
        row(label + ": korvan / (b) wall", fmt(r), target, ok, note)
        okc = None if rc is None or name == "BM_ChainedReceive" else rc <= 1.25
        row(label + ": korvan / (b) cpu", fmt(rc), target, okc)

    # Linear in the number of RUs: a straight line through the costs of
    # chains of 16 to 128 RUs of 256 bytes, and how far any point is off it.
    pts = []
    for n in (4096, 8192, 16384, 32768):
        us, rus = get("BM_ChainedSendLength/%d" % n, "k_us"), get("BM_ChainedSendLength/%d" % n, "rus")
        if us is not None and rus:
            pts.append((rus, us))
    if len(pts) >= 3:
        mx = sum(x for x, _ in pts) / len(pts)
        my = sum(y for _, y in pts) / len(pts)
        slope = sum((x - mx) * (y - my) for x, y in pts) / sum((x - mx) ** 2 for x, _ in pts)
        icept = my - slope * mx
        worst = max(abs(y - (icept + slope * x)) / y for x, y in pts)
        row("chained send: cost against RUs (16 to 128)", "%s us + %s us/RU" % (fmt(icept, ".0f"), fmt(slope, ".1f")),
            "linear", worst <= 0.10,
            "furthest point %s%% off the line; %s" % (fmt(worst * 100, ".1f"),
                                                   ", ".join("%d RUs %s us" % (x, fmt(y, ".0f")) for x, y in pts)))

    base = None
    tput = {}
    for n in (1, 4, 16, 64, 256):
        name = "BM_ManySessions/%d" % n
        k, b, a = get(name, "k_rt_per_s"), get(name, "b_rt_per_s"), get(name, "a_rt_per_s")
        if k is None:
            continue
        tput[n] = (k, b, a)
        base = base or k
        row("%3d sessions: round trips/s, p99" % n, "%s/s, p99 %s ms" % (fmt(k, ".0f"), fmt(get(name, "k_p99_us") / 1000)),
            "grows with sessions", None,
            "x%s of 1 session; (b) %s/s p99 %s ms; (a) %s/s" % (fmt(k / base, ".1f"), fmt(b, ".0f"),
                                                               fmt(get(name, "b_p99_us") / 1000), fmt(a, ".0f")))
    if 1 in tput and 4 in tput and 16 in tput:
        # Growing up to the cores: each step from 1 to 4 to 16 sessions adds
        # at least a fifth, for korvan and, as the floor, for (b).
        def grows(i):
            return tput[4][i] >= 1.2 * tput[1][i] and tput[16][i] >= 1.2 * tput[4][i]
        row("many sessions: grows from 1 to 4 to 16", "x%s, x%s" % (fmt(tput[4][0] / tput[1][0], ".1f"),
                                                                   fmt(tput[16][0] / tput[4][0], ".1f")),
            "each >= x1.2", grows(0), "(b) x%s, x%s; (a) x%s, x%s" % (
                fmt(tput[4][1] / tput[1][1], ".1f"), fmt(tput[16][1] / tput[4][1], ".1f"),
                fmt(tput[4][2] / tput[1][2], ".1f"), fmt(tput[16][2] / tput[4][2], ".1f")))

    echo_us = get("BM_Echo", "k_us")
    echo_cpu = get("BM_Echo", "k_us_cpu")
    worst = None
    names = {1: "OPEN", 2: "CLOSE", 3: "RECEIVE", 4: "SEND", 5: "PURGE", 6: "BID"}
    parts = []
    for op in range(1, 7):
        b = val_runs.get("BM_CheckParams/opcode:%d" % op)
        if not b or b.get("error_occurred"):
            continue
        ns = b["real_time"] if b.get("time_unit") == "ns" else b["real_time"] * 1000
        parts.append("%s %.0f ns" % (names[op], ns))
        worst = max(worst or 0, ns)
    if worst is not None and echo_us:
        pct = worst / 1000 / echo_us * 100
        pct_cpu = worst / 1000 / echo_cpu * 100 if echo_cpu else None
        row("validation, slowest verb, % of echo", "%s%% wall, %s%% cpu" % (fmt(pct), fmt(pct_cpu)), "< 5%",
            pct < 5 and (pct_cpu is None or pct_cpu < 5), ", ".join(parts))

    k, b, a = get("BM_SessionSetup", "k_per_s"), get("BM_SessionSetup", "b_per_s"), get("BM_SessionSetup", "a_per_s")
    if k:
        row("session open + normal close per second", fmt(k, ".1f"), "(no target)", None,
            "(b) %s/s, (a) %s/s" % (fmt(b, ".1f"), fmt(a, ".1f")))

    t, tc = get("BM_Tracing", "off_over_none"), get("BM_Tracing", "off_over_none_cpu")
    if t:
        row("echo, tracing off / no trace calls", "wall %s, cpu %s" % (fmt(t, ".3f"), fmt(tc, ".3f")),
            "<= 1.02", t <= 1.02 and tc <= 1.02,
            "%s us vs %s us" % (fmt(get("BM_Tracing", "off_us"), ".0f"), fmt(get("BM_Tracing", "none_us"), ".0f")))

    opened, bps = get("BM_Scale/10000", "open"), get("BM_Scale/10000", "heap_bytes_per_session")
    if opened is not None:
        scb = val_runs.get("BM_SizeofScb/iterations:1", val_runs.get("BM_SizeofScb", {})).get("scb_bytes")
        row("sessions open at once (of 10000)", fmt(opened, ".0f"), "10000", opened >= 10000,
            "first refused: session %s, code %04X" % (fmt(get("BM_Scale/10000", "refused_at"), ".0f"),
                                                      int(get("BM_Scale/10000", "refused_prim") or 0)))
        row("heap per open session (library + RUI service)", "%s B" % fmt(bps, ".0f"), "<= 16384",
            bps <= 16384, "SCB itself %s B" % fmt(scb, ".0f"))
        row("echo of one while the others idle", "%s us (p99 %s)" % (
            fmt(get("BM_Scale/10000", "idle_others_echo_us"), ".0f"),
            fmt(get("BM_Scale/10000", "idle_others_echo_p99_us"), ".0f")), "(no target)", None,
            "one session alone: %s us" % fmt(echo_us, ".0f"))

    w = [max(len(str(r[i])) for r in rows + [("what", "value", "target", "verdict", "")]) for i in range(4)]
    print("%-*s  %-*s  %-*s  %-*s  %s" % (w[0], "what", w[1], "value", w[2], "target", w[3], "verdict", "detail"))
    for r in rows:
        print("%-*s  %-*s  %-*s  %-*s  %s" % (w[0], r[0], w[1], r[1], w[2], r[2], w[3], r[3], r[4]))


if __name__ == "__main__":
    main()
