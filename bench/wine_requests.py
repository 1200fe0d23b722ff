#!/usr/bin/env python3
"""Counts the Wine server requests of one process in a request trace, and
prints the summary of scripts/bench.sh --win32.

Usage: wine_requests.py count OUTPUT < trace
       wine_requests.py summary RESULTS N

The trace is what the Wine server writes to its standard error under
WINEDEBUG=+server: one line per request ("0024: select( ... )") and one per
reply ("0024: select() = 0 { ... }"), each led by the requesting thread's
id. OUTPUT is the benchmark's standard output, whose line "process XXXX"
names its process (read once the trace has ended). The trace holds every
process of the server (the services a fresh prefix starts too); a thread is
the process's when its init_first_thread reply names that process, or when
a thread of the process created it with new_thread for itself.

count prints one JSON object: {"process": id, "total": requests,
"by_name": {name: requests}}, event_op split by operation (event_op set,
reset, pulse).

summary reads RESULTS/{k,b}-{N,2N}-{run}.json (count's output for runs of N
and 2N echoes of korvan and of baseline (b)) and RESULTS/wall-{run}.txt (the
benchmark's output of an untraced run of both): the requests of the extra
N echoes over N are the requests per echo, start-up and shutdown taken
out. Each run is computed on its own; the median is shown with the spread.
"""
import json
import os
import re
import statistics
import sys

REQ = re.compile(r"^([0-9a-f]{4}): ([a-z_0-9]+)\( (.*)")
REPLY = re.compile(r"^([0-9a-f]{4}): ([a-z_0-9]+)\(\) = \S+ \{ (.*)")
EVENT_OPS = {"0": "pulse", "1": "set", "2": "reset"}


def count(output):
    proc_of = {}       # thread id -> process id
    label = {}         # thread id -> "main", or "thread N" in creation order
    created = {}       # process id -> threads it has created
    asked_self = {}    # thread id -> its last new_thread was for its own process
    counts = {}        # process id -> {name: requests}
    threads = {}       # process id -> {label: {name: requests}}
    for line in sys.stdin:
        m = REQ.match(line)
        if m:
            tid, name, args = m.groups()
            if name == "new_thread":
                asked_self[tid] = "process=ffffffff" in args
            elif name == "event_op":
                op = re.search(r"op=(\d+)", args)
                name = "event_op " + EVENT_OPS.get(op.group(1) if op else "", "?")
            pid = proc_of.get(tid)
            if pid is not None:
                per = counts.setdefault(pid, {})
                per[name] = per.get(name, 0) + 1
                th = threads.setdefault(pid, {}).setdefault(label[tid], {})
                th[name] = th.get(name, 0) + 1
            continue
        m = REPLY.match(line)
        if not m:
            continue
        tid, name, rest = m.groups()
        if name == "init_first_thread":
            p = re.search(r"\bpid=([0-9a-f]+), tid=([0-9a-f]+)", rest)
            if p:
                proc_of[p.group(2)] = p.group(1)
                label[p.group(2)] = "main"
        elif name == "new_thread" and asked_self.get(tid) and tid in proc_of:
            t = re.search(r"\btid=([0-9a-f]+)", rest)
            if t:
                pid = proc_of[tid]
                proc_of[t.group(1)] = pid
                created[pid] = created.get(pid, 0) + 1
                label[t.group(1)] = "thread %d" % created[pid]
    pid = None
    with open(output) as f:
        for line in f:
            if line.startswith("process "):
                pid = line.split()[1].lower()
    per = counts.get(pid, {}) if pid else {}
    json.dump({"process": pid, "total": sum(per.values()), "by_name": per,
               "by_thread": threads.get(pid, {}) if pid else {}}, sys.stdout)
    print()


def spread(vals, style):
    """ (lowest..highest), or nothing when they are one value."""
    lo, hi = min(vals), max(vals)
    return "" if format(lo, style) == format(hi, style) else " (%s..%s)" % (format(lo, style), format(hi, style))


def summary(results, n):
    n = int(n)
    per_echo = {"k": [], "b": []}
    by_name = {"k": [], "b": []}
    by_thread = {"k": [], "b": []}
    run = 1
    while os.path.exists(os.path.join(results, "k-%d-%d.json" % (n, run))):
        for c in ("k", "b"):
            with open(os.path.join(results, "%s-%d-%d.json" % (c, n, run))) as f:
                one = json.load(f)
            with open(os.path.join(results, "%s-%d-%d.json" % (c, 2 * n, run))) as f:
                two = json.load(f)
            per_echo[c].append((two["total"] - one["total"]) / n)
            names = set(one["by_name"]) | set(two["by_name"])
            by_name[c].append({x: (two["by_name"].get(x, 0) - one["by_name"].get(x, 0)) / n for x in names})
            ths = {}
            for t in set(one.get("by_thread", {})) | set(two.get("by_thread", {})):
                a, z = one.get("by_thread", {}).get(t, {}), two.get("by_thread", {}).get(t, {})
                ths[t] = {x: (z.get(x, 0) - a.get(x, 0)) / n for x in set(a) | set(z)}
            by_thread[c].append(ths)
        run += 1
    if not per_echo["k"] or len(per_echo["k"]) != len(per_echo["b"]):
        print("no complete runs in %s" % results)
        return 1
    ratios = [k / b for k, b in zip(per_echo["k"], per_echo["b"]) if b > 0]
    k, b, r = (statistics.median(v) for v in (per_echo["k"], per_echo["b"], ratios))
    print("runs: %d, each with %d and %d echoes per client; median shown, spread lowest..highest" % (
        len(ratios), n, 2 * n))
    print("Wine server requests per echo: korvan %.1f%s, baseline (b) %.1f%s" % (
        k, spread(per_echo["k"], ".1f"), b, spread(per_echo["b"], ".1f")))
    print("korvan / (b): %.2f%s   target <= 1.15   %s" % (r, spread(ratios, ".2f"), "met" if r <= 1.15 else "NOT MET"))
    walls = {"k": [], "b": []}
    run = 1
    while os.path.exists(os.path.join(results, "wall-%d.txt" % run)):
        with open(os.path.join(results, "wall-%d.txt" % run)) as f:
            for line in f:
                m = re.match(r"(korvan|baseline \(b\)): \d+ echoes, ([0-9.]+) us per echo", line)
                if m:
                    walls["k" if m.group(1) == "korvan" else "b"].append(float(m.group(2)))
        run += 1
    if walls["k"] and len(walls["k"]) == len(walls["b"]):
        wr = [x / y for x, y in zip(walls["k"], walls["b"])]
        print("wall per echo, untraced, both in turn: korvan %.0f us%s, baseline (b) %.0f us%s, korvan / (b) %.2f%s" % (
            statistics.median(walls["k"]), spread(walls["k"], ".0f"), statistics.median(walls["b"]),
            spread(walls["b"], ".0f"), statistics.median(wr), spread(wr, ".2f")))
    print("requests per echo by name (median):")
    names = set()
    for c in ("k", "b"):
        for d in by_name[c]:
            names |= set(d)
    rows = []
    for x in names:
        kv = statistics.median([d.get(x, 0) for d in by_name["k"]])
        bv = statistics.median([d.get(x, 0) for d in by_name["b"]])
        if abs(kv) >= 0.05 or abs(bv) >= 0.05:
            rows.append((x, kv, bv))
    rows.sort(key=lambda t: -max(t[1], t[2]))
    w = max([len(t[0]) for t in rows] + [7])
    print("  %-*s  %7s  %7s" % (w, "request", "korvan", "(b)"))
    for x, kv, bv in rows:
        print("  %-*s  %7.2f  %7.2f" % (w, x, kv, bv))
    # By thread, in the first run (thread numbers are the order in which
    # the process created them, so they differ from run to run only when
    # the start-up does).
    for c, who in (("k", "korvan"), ("b", "baseline (b)")):
        print("requests per echo by thread, %s, run 1:" % who)
        ths = by_thread[c][0]
        for t in sorted(ths, key=lambda t: -sum(ths[t].values())):
            tot = sum(ths[t].values())
            if tot < 0.05:
                continue
            top = sorted(ths[t].items(), key=lambda kv: -kv[1])
            print("  %-10s %6.2f  %s" % (t, tot, ", ".join("%s %.2f" % kv for kv in top if kv[1] >= 0.05)))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "count":
        count(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "summary":
        sys.exit(summary(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
