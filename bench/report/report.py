#!/usr/bin/env python3
"""Turns the figures of scripts/bench-report.sh's runs into performance.md and its plots.

usage: report.py WORKDIR OUTDIR

WORKDIR holds run-N.jsonl (one JSON figure a line, as the benchmarks' --json writes them),
meta.env, load.txt and failures.txt. Each figure is the median over the runs, with the range
the runs spread over; each ratio is taken within its own run (ours against the baseline
measured beside it) and only then summarised, since absolute times drift on a shared machine.
Plots are SVG, drawn by gnuplot.
"""
import glob
import json
import math
import os
import statistics
import subprocess
import sys
from collections import defaultdict

WORK, OUT = sys.argv[1], sys.argv[2]
PLOTS = os.path.join(OUT, "performance")
os.makedirs(PLOTS, exist_ok=True)


def load_meta():
    meta = {}
    with open(os.path.join(WORK, "meta.env")) as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            meta[k] = v
    return meta


def load_runs():
    runs = []
    for path in sorted(glob.glob(os.path.join(WORK, "run-*.jsonl")),
                       key=lambda p: int(p.rsplit("-", 1)[1].split(".")[0])):
        figs = []
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    figs.append(json.loads(line))
        runs.append(figs)
    return runs


meta = load_meta()
runs = load_runs()
failures = [l.strip() for l in open(os.path.join(WORK, "failures.txt")) if l.strip()]
loads = [float(l) for l in open(os.path.join(WORK, "load.txt")) if l.strip()]


def key(f):
    return (f["bench"], f["name"], f.get("x"), f.get("idle", 0) or 0)


# key -> list of per-run figures
by_key = defaultdict(list)
order = []
for figs in runs:
    for f in figs:
        k = key(f)
        if k not in by_key:
            order.append(k)
        by_key[k].append(f)


def num(v):
    return v is not None and not (isinstance(v, float) and math.isnan(v))


def med(v):
    v = [x for x in v if num(x)]
    return statistics.median(v) if v else None


def spread(v):
    v = [x for x in v if num(x)]
    return (min(v), max(v)) if v else (None, None)


def ratio(f):
    if num(f.get("value")) and num(f.get("baseline")) and f["baseline"]:
        return f["value"] / f["baseline"]
    return None


class Summary:
    def __init__(self, figs):
        self.figs = figs
        f0 = figs[0]
        self.bench, self.name, self.x = f0["bench"], f0["name"], f0.get("x")
        self.idle = f0.get("idle", 0) or 0
        self.unit = f0.get("unit", "")
        self.values = [f.get("value") for f in figs]
        self.baselines = [f.get("baseline") for f in figs]
        self.ratios = [ratio(f) for f in figs]
        self.added = [f["value"] - f["baseline"] if num(f.get("value")) and num(f.get("baseline")) else None
                      for f in figs]
        self.value, self.baseline = med(self.values), med(self.baselines)
        self.ratio = med(self.ratios)
        self.goal_on, self.goal_op, self.goal = f0.get("goal_on"), f0.get("goal_op"), f0.get("goal")

    def extra(self, k):
        return med([f.get(k) for f in self.figs])

    def judged(self):
        """(measured figure the goal is judged on, met?) or None where there is no goal."""
        if not self.goal_op:
            return None
        m = {"ratio": self.ratio, "value": self.value, "added": med(self.added)}.get(self.goal_on)
        if m is None:
            return None
        ok = {"<=": m <= self.goal, "<": m < self.goal, ">=": m >= self.goal, ">": m > self.goal}[self.goal_op]
        return m, ok


summaries = {k: Summary(by_key[k]) for k in order}


def get(bench, name, x=None, idle=0):
    for k, s in summaries.items():
        if k[0] == bench and k[1] == name and (x is None or k[2] == x) and k[3] == idle:
            return s
    return None


def series(bench, name, idle=0):
    return sorted((s for k, s in summaries.items() if k[0] == bench and k[1] == name and k[3] == idle
                   and num(s.x)), key=lambda s: s.x)


# ---- the table ----------------------------------------------------------------------------

LABELS = {
    ("gate_stream_bench", "get_p50"): ("get round trip, p50", "direct spawn of the tool, p50"),
    ("gate_stream_bench", "get_p99"): ("get round trip, p99", "direct spawn of the tool, p99"),
    ("gate_stream_bench", "throughput"): ("{x} pipelining consumers, 100 gets each", "24 threads spawning directly"),
    ("gate_stream_bench", "burst"): ("{x} consumers connecting at once, one get each",
                                     "engine round trips + spawns, 24 at a time"),
    ("gate_stream_bench", "idle_memory"): ("gate memory per idle stream, {x} streams", ""),
    ("gate_push_bench", "fanout"): ("push to {x} streams of one identity", "raw write loop"),
    ("gate_push_bench", "sustained_drops"): ("1,000 pushes/s for 10 s to {x} streams: drops", ""),
    ("attest_bench", "attest"): ("attestation, {x} connections at once", "direct engine round trips"),
    ("attest_bench", "attest_unpinned"): ("attestation without peer pinning, {x} at once", "direct engine round trips"),
    ("attest_bench", "attest_from_main"): ("attestation from the main process, {x} at once",
                                           "direct engine round trips"),
    ("attest_bench", "attest_podman"): ("attestation through real Podman's API, {x} at once",
                                        "Podman inspect round trips"),
    ("attest_bench", "attest_containerd"): ("attestation through real containerd (CRI pod), {x} at once",
                                            "containerd containers + tasks Get round trips"),
    ("shim_bench", "passthrough_state"): ("shim pass-through, `state`", "runc alone"),
    ("shim_bench", "floor_state"): ("static exec-through floor, `state`", "runc alone"),
    ("shim_bench", "own_cost"): ("shim's own cost (runc = true)", "true started directly"),
    ("shim_bench", "floor_own_cost"): ("exec-through floor's own cost (runc = true)", "true started directly"),
    ("shim_bench", "over_floor"): ("shim against the floor (runc = true)", "static exec-through"),
    ("shim_bench", "rewrite_in_process"): ("bundle rewrite in process", "plain copy + rename"),
    ("shim_bench", "rewrite_whole"): ("whole `create` (instant tool, runc = true)", "cp of config.json"),
    ("shim_bench", "burst"): ("burst of {x} creates, 50 ms tool", "ideal ceil(n/slots) x 50 ms"),
    ("containerd_bench", None): ("`ctr run -d`: {name}", "plain runc"),
    ("json_bench", None): ("JSON {name}", "RapidJSON"),
}


def label(s):
    lab = LABELS.get((s.bench, s.name)) or LABELS.get((s.bench, None)) or (s.name, "")
    x = f"{int(s.x):,}" if num(s.x) else ""
    what = lab[0].format(x=x, name=s.name)
    if s.idle:
        what += f", beside {int(s.idle):,} idle"
    return what, lab[1]


def fmt(v, unit=""):
    if v is None:
        return "–"
    a = abs(v)
    s = f"{v:,.0f}" if a >= 1000 else f"{v:.1f}" if a >= 100 else f"{v:.2f}" if a >= 1 else f"{v:.3f}"
    return s + (f" {'µs' if unit == 'us' else unit}" if unit else "")


def fmt_range(vals, ndig=3):
    lo, hi = spread(vals)
    if lo is None or len([v for v in vals if num(v)]) < 2:
        return ""
    if ndig == 3:
        return f" ({lo:.3f}–{hi:.3f})"
    return f" ({fmt(lo)}–{fmt(hi)})"


def goal_text(s):
    if not s.goal_op:
        return ""
    g = f"{s.goal:g}"
    return {"ratio": f"ratio {s.goal_op} {g}", "value": f"{s.goal_op} {g} {s.unit}",
            "added": f"added {s.goal_op} {g} {s.unit}"}[s.goal_on]


def verdict(s):
    j = s.judged()
    if j is None:
        return ""
    m, ok = j
    shown = f"{m:.3f}" if s.goal_on == "ratio" else fmt(m, s.unit)
    return f"met ({shown})" if ok and s.goal_on == "added" else "met" if ok else f"**missed: {shown}**"


rows = []
missed = []
for k in order:
    s = summaries[k]
    if s.name == "get_samples":
        continue
    what, base = label(s)
    rows.append("| {} | {}{} | {} | {} | {} | {} |".format(
        what, fmt(s.value, s.unit), fmt_range(s.values, 0), f"{fmt(s.baseline, s.unit)}" + (f" ({base})" if base else ""),
        f"{s.ratio:.3f}{fmt_range(s.ratios)}" if s.ratio is not None else "–", goal_text(s), verdict(s)))
    j = s.judged()
    if j and not j[1]:
        shown = f"ratio {j[0]:.3f}" if s.goal_on == "ratio" else fmt(j[0], s.unit)
        missed.append(f"- {what}: {shown} against the goal {goal_text(s)}"
                      f" ({fmt(s.value, s.unit)} against {fmt(s.baseline, s.unit)})." if s.baseline is not None
                      else f"- {what}: {shown} against the goal {goal_text(s)}.")

# ---- plots --------------------------------------------------------------------------------


def write_dat(name, lines):
    path = os.path.join(WORK, name)
    with open(path, "w") as f:
        for l in lines:
            f.write(" ".join("NaN" if v is None else f"{v:.6g}" if isinstance(v, (int, float)) else str(v)
                             for v in l) + "\n")
    return path


# ZORV_REPORT_PNG=1 draws PNG files beside the SVG ones, for viewers that take no SVG.
def gnuplot(name, script):
    svg = os.path.join(PLOTS, name)
    if os.environ.get("ZORV_REPORT_PNG"):
        with open(os.path.join(WORK, name + ".png.gp"), "w") as f:
            f.write(f"set terminal pngcairo size 820,520 enhanced font 'sans,10'\n"
                    f"set output '{svg[:-4]}.png'\nset grid\nset key top left\n" + script)
        subprocess.run(["gnuplot", os.path.join(WORK, name + ".png.gp")], check=True)
    head = (f"set terminal svg size 820,520 dynamic enhanced font 'sans,12' background '#ffffff'\n"
            f"set output '{svg}'\nset grid\nset key top left\n")
    with open(os.path.join(WORK, name + ".gp"), "w") as f:
        f.write(head + script)
    subprocess.run(["gnuplot", os.path.join(WORK, name + ".gp")], check=True)
    return f"performance/{name}"


plots = {}


def empty_plot(name, title):
    return gnuplot(name, f"set title '{title}: no figures in this run'\nunset key\nplot [0:1][0:1] NaN notitle\n")


# 1. get round trip distribution.
samples = [s for k, s in summaries.items() if k[0] == "gate_stream_bench" and k[1] == "get_samples" and k[3] == 0]
if samples:
    figs = samples[0].figs
    ours = sorted(v for f in figs for v in f.get("samples", []))
    theirs = sorted(v for f in figs for v in f.get("baseline_samples", []))

    def cdf(v):
        n = len(v)
        step = max(1, n // 1000)
        pts = [(v[i], (i + 1) / n) for i in range(0, n, step)]
        pts.append((v[-1], 1.0))
        return pts

    a = write_dat("rt_gate.dat", cdf(ours))
    b = write_dat("rt_direct.dat", cdf(theirs))
    p50g, p99g = statistics.quantiles(ours, n=100)[49], statistics.quantiles(ours, n=100)[98]
    p50d, p99d = statistics.quantiles(theirs, n=100)[49], statistics.quantiles(theirs, n=100)[98]
    xmax = max(p99g, p99d) * 1.6
    plots["rt"] = gnuplot("get_roundtrip_cdf.svg", f"""
set title 'get round trip: gate against a direct spawn of the same tool ({len(ours):,} each, all runs)'
set xlabel 'round trip (µs)'
set ylabel 'fraction of requests at or below'
set key bottom right
set xrange [0:{xmax:.0f}]
set yrange [0:1.02]
set arrow from {p50g:.1f},0 to {p50g:.1f},0.5 nohead lc rgb '#d62728' dt 2
set arrow from {p99g:.1f},0 to {p99g:.1f},0.99 nohead lc rgb '#d62728' dt 3
set arrow from {p50d:.1f},0 to {p50d:.1f},0.5 nohead lc rgb '#1f77b4' dt 2
set arrow from {p99d:.1f},0 to {p99d:.1f},0.99 nohead lc rgb '#1f77b4' dt 3
set label 'gate p50 {p50g:.0f}' at {p50g:.1f},0.45 right offset -0.5,0 tc rgb '#d62728'
set label 'gate p99 {p99g:.0f}' at {p99g:.1f},0.93 left offset 0.5,0 tc rgb '#d62728'
set label 'direct p50 {p50d:.0f}' at {p50d:.1f},0.55 left offset 0.5,0 tc rgb '#1f77b4'
set label 'direct p99 {p99d:.0f}' at {p99d:.1f},0.86 left offset 0.5,0 tc rgb '#1f77b4'
plot '{a}' using 1:2 with lines lw 2 lc rgb '#d62728' title 'through the gate', \\
     '{b}' using 1:2 with lines lw 2 lc rgb '#1f77b4' title 'direct spawn (posix\\_spawn, pipes, reap)'
""")
else:
    plots["rt"] = empty_plot("get_roundtrip_cdf.svg", "get round trip")


def errlines(points):
    """x, median, min, max of the values over the runs."""
    return [(s.x, s.value, *spread(s.values)) for s in points]


def baselines(points):
    return [(s.x, s.baseline, *spread(s.baselines)) for s in points]


# 2. replies per second against consumers.
tp = series("gate_stream_bench", "throughput")
if tp:
    a = write_dat("tp_gate.dat", errlines(tp))
    ceiling = med([v for s in tp for v in s.baselines])
    b = write_dat("tp_direct.dat", baselines(tp))
    plots["tp"] = gnuplot("throughput_consumers.svg", f"""
set title 'replies per second against pipelining consumers (100 gets each)'
set xlabel 'consumers'
set ylabel 'replies/s'
set logscale x 2
set xrange [0.7:{max(s.x for s in tp) * 1.4}]
set yrange [0:*]
set key bottom right
plot '{a}' using 1:2:3:4 with yerrorlines lw 2 pt 7 lc rgb '#d62728' title 'gate (median, range over runs)', \\
     '{b}' using 1:2:3:4 with yerrorlines lw 1 pt 6 lc rgb '#1f77b4' title 'direct 24-way spawn of the same number', \\
     {ceiling:.1f} with lines dt 2 lw 2 lc rgb '#1f77b4' title 'ceiling: direct 24-way spawn rate, median {ceiling:,.0f}/s', \\
     {0.95 * ceiling:.1f} with lines dt 3 lc rgb '#2ca02c' title 'goal: 0.95 x ceiling'
""")
else:
    plots["tp"] = empty_plot("throughput_consumers.svg", "replies per second")

# 3. resident memory against idle streams.
idle = series("gate_stream_bench", "idle_memory")
slope = None
if idle:
    pts = []
    for s in idle:
        grow = [(f["rss_after_kib"] - f["rss_before_kib"]) / 1024.0 for f in s.figs]
        pts.append((s.x, med(grow), *spread(grow)))
    n = len(pts)
    if n >= 2:
        mx = sum(p[0] for p in pts) / n
        my = sum(p[1] for p in pts) / n
        sxx = sum((p[0] - mx) ** 2 for p in pts)
        slope = sum((p[0] - mx) * (p[1] - my) for p in pts) / sxx if sxx else None
        icpt = my - slope * mx if slope is not None else 0
    else:
        slope, icpt = pts[0][1] / pts[0][0], 0
    a = write_dat("idle.dat", pts)
    fit = f"{icpt:.6g} + {slope:.9g}*x" if slope is not None else "NaN"
    plots["idle"] = gnuplot("idle_memory.svg", f"""
set title 'gate resident memory added by idle admitted streams (spread over containers, <= 1,000 each)'
set xlabel 'idle streams'
set ylabel 'RSS growth (MiB)'
set xrange [0:{max(p[0] for p in pts) * 1.05}]
set yrange [0:*]
plot '{a}' using 1:2:3:4 with yerrorbars pt 7 ps 1 lc rgb '#d62728' title 'gate (median, range over runs)', \\
     {fit} with lines lw 2 lc rgb '#d62728' title sprintf('fit: %.0f bytes per stream', {(slope or 0) * 1048576:.1f}), \\
     4096*x/1048576 with lines dt 2 lw 2 lc rgb '#7f7f7f' title 'floor: a 4 KiB reader buffer per stream', \\
     8192*x/1048576 with lines dt 3 lc rgb '#2ca02c' title 'goal: 8 KiB per stream'
""")
else:
    plots["idle"] = empty_plot("idle_memory.svg", "idle streams")

# 4. push fan-out.
fan = series("gate_push_bench", "fanout")
if fan:
    a = write_dat("fan_gate.dat", errlines(fan))
    b = write_dat("fan_raw.dat", baselines(fan))
    plots["fan"] = gnuplot("push_fanout.svg", f"""
set title 'one push to every stream of one identity, until the last consumer has read it'
set xlabel 'streams'
set ylabel 'time (ms)'
set logscale xy
set xrange [{min(s.x for s in fan) * 0.8}:{max(s.x for s in fan) * 1.25}]
plot '{a}' using 1:2:3:4 with yerrorlines lw 2 pt 7 lc rgb '#d62728' title 'gate (median of rounds; range over runs)', \\
     '{b}' using 1:2:3:4 with yerrorlines lw 2 pt 6 lc rgb '#1f77b4' title 'raw write loop to as many sockets', \\
     '{b}' using 1:($2*2) with lines dt 3 lc rgb '#2ca02c' title 'goal: 2 x raw'
""")
else:
    plots["fan"] = empty_plot("push_fanout.svg", "push fan-out")

# 5. attestations per second.
att = {}
for idle_n in sorted({k[3] for k in summaries if k[0] == "attest_bench"}):
    att[idle_n] = series("attest_bench", "attest", idle_n)
if att:
    parts = []
    colours = ["#d62728", "#ff7f0e", "#9467bd"]
    for i, (idle_n, pts) in enumerate(att.items()):
        rate = [(s.x, s.extra("rate"), *spread([f.get("rate") for f in s.figs])) for s in pts]
        base = [(s.x, s.extra("baseline_rate"), *spread([f.get("baseline_rate") for f in s.figs])) for s in pts]
        a = write_dat(f"att_gate_{idle_n}.dat", rate)
        b = write_dat(f"att_direct_{idle_n}.dat", base)
        c = colours[i % len(colours)]
        parts.append(f"'{a}' using 1:2:3:4 with yerrorlines lw 2 pt 7 lc rgb '{c}' title 'gate, {idle_n:,} idle open'")
        parts.append(f"'{b}' using 1:2:3:4 with yerrorlines lw 1 dt 2 pt 6 lc rgb '{c}' "
                     f"title 'raw engine round trips, {idle_n:,} idle open'")
    xs = [s.x for pts in att.values() for s in pts]
    plots["att"] = gnuplot("attestation.svg", f"""
set title 'attestations per second against connections opened at once'
set xlabel 'connections at once'
set ylabel 'attestations/s (engine round trips/s)'
set logscale x
set xrange [{min(xs) * 0.8}:{max(xs) * 1.25}]
set yrange [0:*]
set key bottom right
plot {", ".join(parts)}
""")
else:
    plots["att"] = empty_plot("attestation.svg", "attestation")

# 6a. shim pass-through, runc and the floor.
pt = get("shim_bench", "passthrough_state")
fl = get("shim_bench", "floor_state")
if pt and fl:
    def stats(v):
        v = sorted(v)
        q = statistics.quantiles(v, n=10) if len(v) >= 2 else [v[0]] * 9
        return statistics.median(v), q[0], q[8]

    runc = [x for f in pt.figs for x in f.get("baseline_samples", [])] + \
           [x for f in fl.figs for x in f.get("baseline_samples", [])]
    shim = [x for f in pt.figs for x in f.get("samples", [])]
    floor = [x for f in fl.figs for x in f.get("samples", [])]
    rows_pt = [(i, name, *stats(v)) for i, (name, v) in enumerate(
        [("runc", runc), ("exec-through floor", floor), ("zorv-oci-shim", shim)])]
    a = write_dat("shim_pt.dat", [(r[0], f'"{r[1]}"', r[2], r[3], r[4]) for r in rows_pt])
    plots["pt"] = gnuplot("shim_passthrough.svg", f"""
set title '`runc --root R state ID` of a running container: the shim, the floor and runc alone'
set ylabel 'wall time (ms): median, p10–p90 over all runs'
set style fill solid 0.6 border -1
set boxwidth 0.5
set xrange [-0.6:2.6]
set yrange [0:*]
unset key
plot '{a}' using 1:3:xtic(2) with boxes lc rgb '#9ecae1' notitle, \\
     '{a}' using 1:3:4:5 with yerrorbars lc rgb '#08519c' pt 7 notitle, \\
     '{a}' using 1:($3*1.04):(sprintf('%.3f ms', $3)) with labels notitle
""")
else:
    plots["pt"] = empty_plot("shim_passthrough.svg", "shim pass-through")

# 6b. create burst.
cb = series("shim_bench", "burst")
if cb:
    a = write_dat("burst.dat", [(s.x, s.value, *spread(s.values), s.baseline) for s in cb])
    slots = int(cb[0].extra("slots") or 0)
    plots["cb"] = gnuplot("create_burst.svg", f"""
set title 'a burst of creates, resolve tool taking 50 ms, {slots} slots'
set xlabel 'creates at once (n)'
set ylabel 'wall time until the last create ends (ms)'
set xrange [0:{max(s.x for s in cb) * 1.05}]
set yrange [0:*]
plot '{a}' using 1:2:3:4 with yerrorlines lw 2 pt 7 lc rgb '#d62728' title 'zorv-oci-shim create x n (median, range over runs)', \\
     '{a}' using 1:5 with linespoints lw 2 dt 2 pt 6 lc rgb '#1f77b4' title 'ideal: ceil(n/slots) x 50 ms', \\
     '{a}' using 1:($5*1.15) with lines dt 3 lc rgb '#2ca02c' title 'goal: 1.15 x ideal'
""")
else:
    plots["cb"] = empty_plot("create_burst.svg", "create burst")

# ---- the machine --------------------------------------------------------------------------


def stat_fields(line):
    return [int(x) for x in line.split()[1:]]


a, b = stat_fields(meta["start_stat"]), stat_fields(meta["end_stat"])
d = [y - x for x, y in zip(a, b)]
total = sum(d[:8]) or 1
steal = 100.0 * d[7] / total if len(d) > 7 else 0.0
busy = 100.0 * (total - d[3] - d[4]) / total
duration = int(meta["end"]) - int(meta["start"])
load_text = (f"{min(loads):.1f}–{max(loads):.1f}, median {statistics.median(loads):.1f}" if loads else "not sampled")

import datetime

when = datetime.datetime.utcfromtimestamp(int(meta["start"])).strftime("%Y-%m-%d %H:%M UTC")

md = []
md.append("# Performance")
md.append("")
md.append("Written by `scripts/bench-report.sh`: every benchmark in `bench/`, each beside its baseline in the "
          "same run, repeated; each figure is the median over the runs with the range they spread over, and "
          "each ratio is ours over the baseline measured beside it in the same run, then the median of those.")
md.append("")
md.append("## The machine and the run")
md.append("")
md.append(f"These figures come from one invocation on a {meta['cpus']}-CPU machine that other work shared "
          f"during the run (the load below).")
md.append("")
md.append(f"- {meta['cpus']} CPUs: {meta['cpu_model']}; {int(meta['memory_kib']) // 1024:,} MiB of memory; "
          f"kernel {meta['kernel']}; descriptor limit {int(meta['nofile']):,}.")
md.append(f"- Run {when}, {duration // 60} min {duration % 60} s, {meta['runs']} run{'' if meta['runs'] == '1' else 's'}, sizes: {meta['profile']}; "
          f"revision {meta['revision']}.")
md.append(f"- Sizes: {meta['sizes']}.")
md.append(f"- During the run (/proc/stat, all CPUs): {busy:.0f} % busy, CPU steal {steal:.2f} %; "
          f"load average (1 min, sampled every 5 s) {load_text}. Other work on the machine shares it, so "
          "absolute times move between runs; the ratios are what to compare.")
if failures:
    md.append(f"- **Benchmarks that failed in this run** (their figures are missing below): "
              + "; ".join(f"`{f}`" for f in failures) + ".")
md.append("")
md.append("## Goals missed")
md.append("")
md.append("The goals are the ones each benchmark prints beside its figure; each is judged on the median "
          "ratio (or value) over the runs.")
md.append("")
md.extend(missed if missed else ["None: every figure with a goal met it."])
md.append("")
md.append("## Every figure")
md.append("")
md.append("Ours and the baseline are medians over the runs (range in brackets); the ratio is ours / baseline.")
md.append("")
md.append("| figure | ours | baseline | ratio | goal | |")
md.append("|---|---|---|---|---|---|")
md.extend(rows)
md.append("")
md.append("Where the baselines come from, and what flatters whom:")
md.append("")
md.append("- Gate figures run the real gate binary under socket activation in a private namespace, with a "
          "trivial static tool (prints `{}`) as the configuration tool; the direct baseline spawns the same "
          "tool from the benchmark process (posix_spawn, pipes read to their end, reaped).")
md.append("- \"Beside N idle\": N admitted idle streams stay open on the gate during the measure. The benchmark "
          "process holds their client ends, so its own baseline spawns copy a descriptor table of that size "
          "too; ratios below 1 there flatter the gate.")
md.append("- The 24-thread direct spawn baseline pays glibc's per-spawn stack mapping and the TLB shootdowns "
          "between its threads, which the gate's workers avoid; it is the ceiling the goals name, not the "
          "fastest possible start.")
md.append("- Attestation runs the gate's accept loop and attestation code in process (not the binary), its "
          "engine a stand-in on a Unix socket that answers at once; the idle connections there are socket "
          "pairs held by the process.")
md.append("- Attestation through a real engine (Podman's API service, or containerd's CRI plugin running a pod) "
          "is beside that engine's own inspect round trips, made through the gate's inspector in the same run; "
          "the consumers are processes placed in a real container's cgroup. The engine's time dominates both "
          "sides, so the ratio shows what the gate adds to it.")
md.append("- Shim figures run the host's runc on a running busybox container; \"runc = true\" replaces runc by "
          "a copy of /bin/true to leave only the shim's own start and hand-over. The create burst uses a "
          "resolve tool stand-in that sleeps 50 ms; slots are the CPUs in the affinity set (at least 2).")
md.append("")
md.append("## Plots")
md.append("")
md.append("### get round trip")
md.append(f"![get round trip CDF]({plots['rt']})")
md.append("")
md.append("The distribution of every round trip of the runs, the gate against spawning the same trivial tool "
          "directly (posix_spawn, pipes read to their end, reaped); p50 and p99 marked.")
md.append("")
md.append("### Replies per second against consumers")
md.append(f"![throughput]({plots['tp']})")
md.append("")
md.append("### Memory of idle streams")
md.append(f"![idle memory]({plots['idle']})")
md.append("")
if slope is not None:
    md.append(f"The slope fitted over the sizes is {slope * 1048576:,.0f} bytes per stream; the floor is the "
              "4 KiB read buffer each stream would need if it kept one.")
    md.append("")
md.append("### Push fan-out")
md.append(f"![push fan-out]({plots['fan']})")
md.append("")
md.append("### Attestation")
md.append(f"![attestation]({plots['att']})")
md.append("")
md.append("The gate's accept loop and attestation in process, against the same number of engine inspect round "
          "trips made directly; the idle connections are open descriptors of the process beside each round.")
md.append("")
md.append("### The shim")
md.append(f"![shim pass-through]({plots['pt']})")
md.append("")
md.append("The floor is a static C program that only execs runc: the least any wrapper that execs runc can cost.")
md.append("")
md.append(f"![create burst]({plots['cb']})")
md.append("")
md.append("## How to read and rerun")
md.append("")
md.append("`scripts/bench-report.sh` (as root) rebuilds the release preset and rewrites this file and "
          "`docs/performance/`; `--out DIR` writes elsewhere, `--runs N` sets the repeats. Below 8 CPUs it "
          "runs smaller sweeps; the sizes line above says which were run.")
md.append("")

with open(os.path.join(OUT, "performance.md"), "w") as f:
    f.write("\n".join(md))
print(f"wrote {os.path.join(OUT, 'performance.md')} and {len(plots)} plots")
