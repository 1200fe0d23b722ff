#!/usr/bin/env python3
"""Prints the summary table of a benchmark run.

Usage: summary.py korvan_bench.json korvan_bench_validate.json

Reads the JSON that Google Benchmark writes (--benchmark_out). With
--benchmark_repetitions=N every case ran N times: each row is computed from
each run on its own, then shown as the median with the spread (lowest to
highest) beside it, and its verdict is taken at the median.
"""
import json
import statistics
import sys


def load(path):
    """Returns the context and, per case name, the list of its runs in order."""
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        name = b["name"].split("/min_time")[0].split("/iterations")[0].split("/repeats")[0]
        runs.setdefault(name, []).append(b)
    return data.get("context", {}), runs


def fmt(x, style=".2f"):
    return "-" if x is None else format(x, style)


class Rep:
    """One repetition's view of the runs: get(name, key) reads that run."""

    def __init__(self, runs, i):
        self.runs, self.i = runs, i

    def get(self, name, key):
        rs = self.runs.get(name)
        if not rs or self.i >= len(rs):
            return None
        b = rs[self.i]
        if b.get("error_occurred"):
            return None
        if key == "real_ns":
            t = b.get("real_time")
            unit = b.get("time_unit", "ns")
            return t * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit] if t is not None else None
        return b.get(key)


def main():
    ctx, main_runs = load(sys.argv[1])
    _, val_runs = load(sys.argv[2]) if len(sys.argv) > 2 else ({}, {})
    nrep = max([len(v) for v in main_runs.values()] + [1])
    reps = [Rep(main_runs, i) for i in range(nrep)]
    vreps = [Rep(val_runs, i) for i in range(max([len(v) for v in val_runs.values()] + [1]))]
    rows = []

    def med(fn):
        """The median and spread of fn over the repetitions (None where missing)."""
        vals = []
        for i, r in enumerate(reps):
            try:
                v = fn(r, vreps[min(i, len(vreps) - 1)])
            except (TypeError, ZeroDivisionError):
                v = None
            if v is not None:
                vals.append(v)
        if not vals:
            return None, None, None
        return statistics.median(vals), min(vals), max(vals)

    def spread(lo, hi, style):
        return "" if lo is None or lo == hi else "%s..%s" % (fmt(lo, style), fmt(hi, style))

    def row(what, value, target, ok, note=""):
        verdict = "-" if ok is None else ("met" if ok else "NOT MET")
        rows.append((what, value, target, verdict, note))

    def ratio_row(label, fn, target, limit, style=".2f", note=""):
        m, lo, hi = med(fn)
        ok = None if m is None or limit is None else m <= limit
        row(label, fmt(m, style), target, ok, (spread(lo, hi, style) + ("; " if note else "") + note).strip("; "))
        return m

    # Single-session cases: korvan against the floor (a), beside (b).
    for name, label, limit in (("BM_Echo", "echo 100 B", 1.2),
                               ("BM_ChainedSend/256", "chained send 32 KB / 256", 1.25),
                               ("BM_ChainedSend/4096", "chained send 32 KB / 4096", 1.25),
                               ("BM_ChainedReceive", "chained receive 32 KB", None)):
        tgt = "(no target)" if limit is None else "<= %.2f" % limit
        us = {k: med(lambda r, v, k=k: r.get(name, k))[0] for k in
              ("k_us", "b_us", "a_us", "k_us_cpu", "b_us_cpu", "a_us_cpu", "k_wakes", "b_wakes", "a_wakes")}
        kb, _, _ = med(lambda r, v: r.get(name, "k_over_b"))
        kbc, _, _ = med(lambda r, v: r.get(name, "k_over_b_cpu"))
        ratio_row(label + ": korvan / (a) wall", lambda r, v: r.get(name, "k_over_a"), tgt, limit,
                  note="k/b %s; us k %s b %s a %s" % (fmt(kb), fmt(us["k_us"], ".0f"), fmt(us["b_us"], ".0f"),
                                                     fmt(us["a_us"], ".0f")))
        ratio_row(label + ": korvan / (a) cpu", lambda r, v: r.get(name, "k_over_a_cpu"), tgt, limit,
                  note="k/b %s; us k %s b %s a %s; wakes k %s b %s a %s" % (
                      fmt(kbc), fmt(us["k_us_cpu"], ".0f"), fmt(us["b_us_cpu"], ".0f"), fmt(us["a_us_cpu"], ".0f"),
                      fmt(us["k_wakes"]), fmt(us["b_wakes"]), fmt(us["a_wakes"])))

    # Linear in the number of RUs: a straight line through the costs of
    # chains of 16 to 128 RUs of 256 bytes, and how far any point is off it.
    def fit(r, v):
        pts = []
        for n in (4096, 8192, 16384, 32768):
            us, rus = r.get("BM_ChainedSendLength/%d" % n, "k_us"), r.get("BM_ChainedSendLength/%d" % n, "rus")
            if us is not None and rus:
                pts.append((rus, us))
        if len(pts) < 3:
            return None
        mx = sum(x for x, _ in pts) / len(pts)
        my = sum(y for _, y in pts) / len(pts)
        slope = sum((x - mx) * (y - my) for x, y in pts) / sum((x - mx) ** 2 for x, _ in pts)
        icept = my - slope * mx
        worst = max(abs(y - (icept + slope * x)) / y for x, y in pts)
        return icept, slope, worst

    ic, _, _ = med(lambda r, v: fit(r, v)[0])
    sl, _, _ = med(lambda r, v: fit(r, v)[1])
    wm, wlo, whi = med(lambda r, v: fit(r, v)[2] * 100)
    if wm is not None:
        row("chained send: cost against RUs (16 to 128)", "%s us + %s us/RU" % (fmt(ic, ".0f"), fmt(sl, ".1f")),
            "linear", wm <= 10.0, "furthest point %s%% off the line (%s)" % (fmt(wm, ".1f"), spread(wlo, whi, ".1f")))

    tput = {}
    for n in (1, 4, 16, 64, 256):
        name = "BM_ManySessions/%d" % n
        k, klo, khi = med(lambda r, v: r.get(name, "k_rt_per_s"))
        if k is None:
            continue
        b, _, _ = med(lambda r, v: r.get(name, "b_rt_per_s"))
        a, _, _ = med(lambda r, v: r.get(name, "a_rt_per_s"))
        kp, _, _ = med(lambda r, v: r.get(name, "k_p99_us"))
        ka, kalo, kahi = med(lambda r, v: r.get(name, "a_rt_per_s") / r.get(name, "k_rt_per_s"))
        tput[n] = (k, b, a)
        row("%3d sessions: round trips/s, p99" % n, "%s/s, p99 %s ms" % (fmt(k, ".0f"), fmt(kp / 1000)),
            "(no target)", None,
            "%s; time per round trip k/a %s (%s); (b) %s/s; (a) %s/s" % (
                spread(klo, khi, ".0f"), fmt(ka), spread(kalo, kahi, ".2f"), fmt(b, ".0f"), fmt(a, ".0f")))
    for n in (16, 64):
        # Four state machines against one, in the same run, and against (a).
        name = "BM_ManySessions/%d/4" % n
        k4, k4lo, k4hi = med(lambda r, v: r.get(name, "k4_rt_per_s"))
        if k4 is None:
            continue
        g, glo, ghi = med(lambda r, v: r.get(name, "k4_tput_over_k"))
        ka, kalo, kahi = med(lambda r, v: r.get(name, "a_rt_per_s") / r.get(name, "k4_rt_per_s"))
        k1, _, _ = med(lambda r, v: r.get(name, "k_rt_per_s"))
        a, _, _ = med(lambda r, v: r.get(name, "a_rt_per_s"))
        row("%3d sessions, 4 state machines" % n, "x%s of one machine" % fmt(g), ">= x1.3, k4/a <= 1.25",
            g is not None and ka is not None and g >= 1.3 and ka <= 1.25,
            "%s; %s/s against %s/s; time per round trip k4/a %s (%s); (a) %s/s" % (
                spread(glo, ghi, ".2f"), fmt(k4, ".0f"), fmt(k1, ".0f"), fmt(ka), spread(kalo, kahi, ".2f"),
                fmt(a, ".0f")))
    if 1 in tput and 4 in tput and 16 in tput:
        # Growing up to the cores: each step from 1 to 4 to 16 sessions adds
        # at least a fifth, for korvan, beside (b) and (a).
        def grows(i):
            return tput[4][i] >= 1.2 * tput[1][i] and tput[16][i] >= 1.2 * tput[4][i]
        row("many sessions: grows from 1 to 4 to 16", "x%s, x%s" % (fmt(tput[4][0] / tput[1][0], ".1f"),
                                                                   fmt(tput[16][0] / tput[4][0], ".1f")),
            "each >= x1.2", grows(0), "(b) x%s, x%s; (a) x%s, x%s" % (
                fmt(tput[4][1] / tput[1][1], ".1f"), fmt(tput[16][1] / tput[4][1], ".1f"),
                fmt(tput[4][2] / tput[1][2], ".1f"), fmt(tput[16][2] / tput[4][2], ".1f")))

    # Validation: an echo validates two verbs, its SLI_SEND and its
    # SLI_RECEIVE; their cost against the echo's.
    def check_ns(v, op):
        return v.get("BM_CheckParams/opcode:%d" % op, "real_ns")

    def val_pct(r, v, key):
        return (check_ns(v, 4) + check_ns(v, 3)) / 1000 / r.get("BM_Echo", key) * 100

    pw, pwlo, pwhi = med(lambda r, v: val_pct(r, v, "k_us"))
    pc, _, _ = med(lambda r, v: val_pct(r, v, "k_us_cpu"))
    if pw is not None:
        names = {1: "OPEN", 2: "CLOSE", 3: "RECEIVE", 4: "SEND", 5: "PURGE", 6: "BID"}
        parts = []
        for op in range(1, 7):
            ns, _, _ = med(lambda r, v, op=op: check_ns(v, op))
            if ns is not None:
                parts.append("%s %.0f ns" % (names[op], ns))
        row("validation, SEND + RECEIVE, % of echo", "%s%% wall, %s%% cpu" % (fmt(pw), fmt(pc)), "< 5%",
            pw < 5 and (pc is None or pc < 5), "%s; %s" % (spread(pwlo, pwhi, ".2f"), ", ".join(parts)))

    k, _, _ = med(lambda r, v: r.get("BM_SessionSetup", "k_per_s"))
    if k:
        b, _, _ = med(lambda r, v: r.get("BM_SessionSetup", "b_per_s"))
        a, _, _ = med(lambda r, v: r.get("BM_SessionSetup", "a_per_s"))
        row("session open + normal close per second", fmt(k, ".1f"), "(no target)", None,
            "(b) %s/s, (a) %s/s" % (fmt(b, ".1f"), fmt(a, ".1f")))

    t, tlo, thi = med(lambda r, v: r.get("BM_Tracing", "off_over_none"))
    tc, _, _ = med(lambda r, v: r.get("BM_Tracing", "off_over_none_cpu"))
    if t:
        row("echo, tracing off / no trace calls", "wall %s, cpu %s" % (fmt(t, ".3f"), fmt(tc, ".3f")),
            "<= 1.02", t <= 1.02 and tc <= 1.02, "%s; %s us vs %s us" % (
                spread(tlo, thi, ".3f"), fmt(med(lambda r, v: r.get("BM_Tracing", "off_us"))[0], ".0f"),
                fmt(med(lambda r, v: r.get("BM_Tracing", "none_us"))[0], ".0f")))

    opened, _, _ = med(lambda r, v: r.get("BM_Scale/10000", "open"))
    if opened is not None:
        bps, blo, bhi = med(lambda r, v: r.get("BM_Scale/10000", "heap_bytes_per_session"))
        scb = val_runs.get("BM_SizeofScb", [{}])[0].get("scb_bytes")
        row("sessions open at once (of 10000)", fmt(opened, ".0f"), "10000", opened >= 10000,
            "first refused: session %s" % fmt(med(lambda r, v: r.get("BM_Scale/10000", "refused_at"))[0], ".0f"))
        row("heap per open session (library + RUI service)", "%s B" % fmt(bps, ".0f"), "<= 16384",
            bps <= 16384, "%s; SCB itself %s B" % (spread(blo, bhi, ".0f"), fmt(scb, ".0f")))
        # The same growth by the module that allocated it (bench/heap_sites.h):
        # allocator chunks per open session, korvan's and dravik's against
        # their targets; the benchmark's own open record beside them.
        site = {s: med(lambda r, v, s=s: r.get("BM_Scale/10000", "heap_" + s)) for s in
                ("korvan", "dravik", "bench", "other", "sites_sum", "mallinfo")}
        if site["korvan"][0] is not None:
            km, dm = site["korvan"][0], site["dravik"][0]
            off, _, _ = med(lambda r, v: (r.get("BM_Scale/10000", "heap_sites_sum") /
                                          r.get("BM_Scale/10000", "heap_mallinfo") - 1) * 100)
            asked = {s: med(lambda r, v, s=s: r.get("BM_Scale/10000", "asked_" + s))[0] for s in ("korvan", "dravik")}
            row("heap per open session: korvan / dravik / benchmark record",
                "%s / %s / %s B" % (fmt(km, ".0f"), fmt(dm, ".0f"), fmt(site["bench"][0], ".0f")),
                "korvan <= 2560, dravik <= 2048", km <= 2560 and dm <= 2048,
                "korvan %s, dravik %s; asked for: korvan %s, dravik %s; other %s B; "
                "sum of sites %s B against mallinfo2 %s B (%s%%)%s" % (
                    " ".join(x for x in ("met" if km <= 2560 else "NOT MET", spread(*site["korvan"][1:], ".0f")) if x),
                    " ".join(x for x in ("met" if dm <= 2048 else "NOT MET", spread(*site["dravik"][1:], ".0f")) if x),
                    fmt(asked["korvan"], ".0f"), fmt(asked["dravik"], ".0f"), fmt(site["other"][0], ".0f"),
                    fmt(site["sites_sum"][0], ".0f"), fmt(site["mallinfo"][0], ".0f"), fmt(off, "+.1f"),
                    "; the site table ran full" if any(
                        r.get("BM_Scale/10000", "heap_sites_overflow") for r in reps) else ""))
        row("echo of one while the others idle", "%s us (p99 %s)" % (
            fmt(med(lambda r, v: r.get("BM_Scale/10000", "idle_others_echo_us"))[0], ".0f"),
            fmt(med(lambda r, v: r.get("BM_Scale/10000", "idle_others_echo_p99_us"))[0], ".0f")),
            "(no target)", None, "")

    unquiet = sum(b.get("unquiet", 0) for rs in main_runs.values() for b in rs)
    print("runs per case: %d (median shown, spread lowest..highest in the detail)" % nrep)
    if unquiet:
        print("windows that did not become quiet within 50 ms: %d" % unquiet)
    w = [max(len(str(r[i])) for r in rows + [("what", "value", "target", "verdict", "")]) for i in range(4)]
    print("%-*s  %-*s  %-*s  %-*s  %s" % (w[0], "what", w[1], "value", w[2], "target", w[3], "verdict", "detail"))
    for r in rows:
        print("%-*s  %-*s  %-*s  %-*s  %s" % (w[0], r[0], w[1], r[1], w[2], r[2], w[3], r[3], r[4]))


if __name__ == "__main__":
    main()
