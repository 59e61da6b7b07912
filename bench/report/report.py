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
    ("gate_stream_bench", "get_p50_clone"): ("get round trip, p50, against a vfork-style clone",
                                             "direct vfork-style clone of the tool, p50"),
    ("gate_stream_bench", "get_p99_clone"): ("get round trip, p99, against a vfork-style clone",
                                             "direct vfork-style clone of the tool, p99"),
    ("gate_stream_bench", "throughput"): ("{x} pipelining consumers, 100 gets each",
                                          "24 threads spawning directly, the faster of posix_spawn and clone"),
    ("gate_stream_bench", "burst"): ("{x} consumers connecting at once, one get each",
                                     "engine round trips + spawns, 24 at a time, the faster way"),
    ("gate_stream_bench", "idle_memory"): ("gate memory per idle stream, {x} streams", ""),
    ("gate_push_bench", "fanout"): ("push to {x} streams of one identity", "raw write loop"),
    ("gate_push_bench", "fanout_readers"): ("push to {x} streams of one identity, 16 consumer processes reading",
                                            "raw write loop, read alike"),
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
    ("shim_bench", "burst_floor"): ("slot-limited floor: burst of {x} slot takers, 50 ms tool",
                                    "ideal ceil(n/slots) x 50 ms"),
    ("containerd_bench", None): ("`ctr run -d`: {name}", "plain runc"),
    ("json_bench", None): ("JSON {name}", "RapidJSON"),
}


# How one run forms each figure, ours and its baseline; the table then takes the median of the
# runs' figures. In the words of what each benchmark measures.
_ALTERNATED = ("the median wall time of one run's invocations, each alternating with one of the baseline "
               "(after 10 warm-up pairs); the baseline's median likewise")
FORMED = {
    ("gate_stream_bench", "get_p50"): "the 50th percentile of one run's get round trips on one connection, one "
        "request in flight, in 10 blocks that alternate with blocks of as many direct spawns (the baseline, its "
        "50th percentile likewise)",
    ("gate_stream_bench", "get_p99"): "the 99th percentile of the same round trips and spawns",
    ("gate_stream_bench", "throughput"): "N consumers write 100 gets each at once; replies received divided by the "
        "time until every consumer has its 100th. Baseline: as many runs of the tool by 24 threads spawning "
        "directly, divided by their time",
    ("gate_stream_bench", "burst"): "wall time from the first of N connects to the last reply, each consumer sending "
        "one get; the median of 5 rounds. Baseline: N engine round trips, then N spawns, 24 threads at a time; the "
        "median of 5 rounds",
    ("gate_stream_bench", "idle_memory"): "the gate's resident memory after N streams were admitted, less before, "
        "divided by N; one measure a run",
    ("gate_push_bench", "fanout"): "time from writing one delivery on the internal leg until the last of N streams "
        "has read the pushed line; the median of the run's rounds. Baseline: the same line written to N sockets in "
        "a loop until the last reader has it; the median of as many rounds",
    ("gate_push_bench", "fanout_readers"): "as the push above, the streams (and the raw loop's sockets) read by 16 "
        "processes of one thread each, a share of the streams each, as 16 containers' consumers would",
    ("gate_push_bench", "sustained_drops"): "drops the gate logged plus deliveries answered with fewer than N "
        "written, over 10 s of 1,000 deliveries a second",
    ("attest_bench", None): "wall time until N connections opened at once are all attested; the median of the run's "
        "rounds. Baseline: N engine inspect round trips made directly on the same thread pool, rounds interleaved "
        "with the gate's; its median",
    ("shim_bench", None): _ALTERNATED,
    ("shim_bench", "rewrite_in_process"): "the median time of one run's rewrites in process (read, merge, serialise, "
        "write, rename of a real-size config.json), each beside a plain copy + rename (the baseline's median)",
    ("shim_bench", "burst"): "wall time until the last of n concurrent creates ends, the resolve tool taking 50 ms; "
        "the median of the run's rounds. Baseline: the ideal ceil(n / slots) x 50 ms, computed, not measured",
    ("containerd_bench", None): "the median wall time of one run's `ctr run -d`, rounds interleaved with plain runc "
        "(the baseline's median)",
    ("json_bench", None): "the best rate over batches of an eighth of the time given each, in MB of input a second; "
        "RapidJSON's likewise on the same input",
}


def formed(s):
    k = (s.bench, s.name)
    return FORMED.get(k) or FORMED.get((s.bench, None))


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
    if s.name in ("get_samples", "get_samples_clone"):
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
# What each plot shows and pools, and how its numbers meet the table's: printed below it.
captions = {}


def pctl(v, p):
    """The p-th percentile as the benchmarks take it (nearest rank), so that one run's plot and table agree."""
    v = sorted(v)
    return v[min(len(v) - 1, int(p / 100.0 * (len(v) - 1) + 0.5))]


def runs_text(n):
    return f"{n} run{'' if n == 1 else 's'}"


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
    cloned_samples = [s for k, s in summaries.items()
                      if k[0] == "gate_stream_bench" and k[1] == "get_samples_clone" and k[3] == 0]
    cloned = sorted(v for f in (cloned_samples[0].figs if cloned_samples else []) for v in f.get("baseline_samples", []))
    clone_curve = ""
    if cloned:
        c = write_dat("rt_clone.dat", cdf(cloned))
        clone_curve = (f", \\\n     '{c}' using 1:2 with lines lw 2 dt 2 lc rgb '#2ca02c' "
                       "title 'direct spawn (vfork-style clone, pipes, reap)'")
    p50g, p99g = pctl(ours, 50), pctl(ours, 99)
    p50d, p99d = pctl(theirs, 50), pctl(theirs, 99)
    xmax = max(p99g, p99d) * 1.6
    nruns = len(figs)
    plots["rt"] = gnuplot("get_roundtrip_cdf.svg", f"""
set title 'get round trip: gate against a direct spawn of the same tool ({len(ours):,} each, {runs_text(nruns)} pooled)'
set xlabel 'round trip (µs)'
set ylabel 'fraction of requests at or below'
set key bottom right
set xrange [0:{xmax:.0f}]
set yrange [0:1.02]
set arrow from {p50g:.1f},0 to {p50g:.1f},0.5 nohead lc rgb '#d62728' dt 2
set arrow from {p99g:.1f},0 to {p99g:.1f},0.99 nohead lc rgb '#d62728' dt 3
set arrow from {p50d:.1f},0 to {p50d:.1f},0.5 nohead lc rgb '#1f77b4' dt 2
set arrow from {p99d:.1f},0 to {p99d:.1f},0.99 nohead lc rgb '#1f77b4' dt 3
set label 'gate p50 {p50g:.0f} (pooled)' at {p50g:.1f},0.45 right offset -0.5,0 tc rgb '#d62728'
set label 'gate p99 {p99g:.0f} (pooled)' at {p99g:.1f},0.93 left offset 0.5,0 tc rgb '#d62728'
set label 'direct p50 {p50d:.0f} (pooled)' at {p50d:.1f},0.55 left offset 0.5,0 tc rgb '#1f77b4'
set label 'direct p99 {p99d:.0f} (pooled)' at {p99d:.1f},0.86 left offset 0.5,0 tc rgb '#1f77b4'
plot '{a}' using 1:2 with lines lw 2 lc rgb '#d62728' title 'through the gate', \\
     '{b}' using 1:2 with lines lw 2 lc rgb '#1f77b4' title 'direct spawn (posix\\_spawn, pipes, reap)'{clone_curve}
""")
    t50, t99 = get("gate_stream_bench", "get_p50"), get("gate_stream_bench", "get_p99")
    table = ""
    if t50 and t99:
        table = (f" The table's p50 and p99 are formed per run instead, then the median of the runs taken: gate "
                 f"{fmt(t50.value, 'us')} and {fmt(t99.value, 'us')}, direct {fmt(t50.baseline, 'us')} and "
                 f"{fmt(t99.baseline, 'us')}. "
                 + ("With one run the two agree." if nruns == 1 else
                    "The pool's percentiles and the median of the runs' percentiles part by as much as the runs "
                    "differ from one another; the ratios in the table, each taken within its run, are the ones "
                    "the goals judge."))
    captions["rt"] = (f"Pooled: each curve holds every round trip of the {runs_text(nruns)} ({len(ours):,} through "
                      f"the gate, {len(theirs):,} direct spawns of the same trivial tool: posix_spawn, pipes read to "
                      f"their end, reaped), and the marks are the pool's p50 and p99: gate {p50g:,.0f} and "
                      f"{p99g:,.0f} µs, direct {p50d:,.0f} and {p99d:,.0f} µs." + table)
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
    ways = write_dat("tp_ways.dat", [(s.x, s.extra("posix_spawn_rate"), s.extra("clone_rate")) for s in tp])
    ways_curves = ""
    if any(num(s.extra("clone_rate")) for s in tp):
        ways_curves = (f", \\\n     '{ways}' using 1:2 with linespoints lw 1 dt 4 pt 4 lc rgb '#9467bd' "
                       "title 'direct, posix\\_spawn', \\\n"
                       f"     '{ways}' using 1:3 with linespoints lw 1 dt 4 pt 8 lc rgb '#8c564b' "
                       "title 'direct, vfork-style clone'")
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
     {ceiling:.1f} with lines dt 2 lw 2 lc rgb '#1f77b4' title 'ceiling: every direct spawn rate pooled, median {ceiling:,.0f}/s', \\
     '{b}' using 1:($2*0.95) with lines dt 3 lc rgb '#2ca02c' title 'goal: 0.95 x the baseline of each size'{ways_curves}
""")
    captions["tp"] = ("Each point is a row of the table: the run's replies a second, median over the runs, bars the "
                      "range across them; the open points are the baseline measured beside it in the same run. The "
                      f"dashed ceiling pools the baselines of every size and run (median {ceiling:,.0f}/s): the "
                      "spawn rate of 24 threads hardly depends on the size. The goal line is 0.95 x each size's own "
                      "baseline, as the table judges it (there on the ratio taken within each run).")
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
    captions["idle"] = ("Each point is the gate's resident memory growth at one size, the median over the runs (bars: "
                        "the range). The table's figure for a size is that growth divided by the streams, run by "
                        "run, then the median. The fit is a least-squares line through the points"
                        + (f": its slope, {slope * 1048576:,.0f} bytes per stream, is what each further stream "
                           f"adds, and its intercept, {icpt:,.2f} MiB, the part that does not grow with the "
                           "streams, which the table's figures spread over their streams instead"
                           if slope is not None and n >= 2 else "") +
                        ". The floor is the 4 KiB read buffer each stream would need if it kept one.")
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
     '{b}' using 1:($2*1.25) with lines dt 3 lc rgb '#2ca02c' title 'goal: 1.25 x raw'
""")
    rounds_fan = len(fan[0].figs[0].get("samples", [])) if fan[0].figs else 0
    captions["fan"] = (f"Each point is a row of the table: the median of the run's {rounds_fan} rounds, then the "
                       "median over the runs (bars: the range across them), the gate's and the raw write loop's "
                       "alike. The goal line is twice the raw loop's.")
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
    captions["att"] = ("The table's rows for the pinned gate (\"attestation, N connections at once\") as rates: each run's "
                       "N divided by its median attestation time, then the median over the runs (bars: the range); "
                       "the dashed lines are the same for the direct engine round trips. The table gives the "
                       "times; the unpinned and main-process variants are there only. The gate's accept loop and "
                       "attestation run in process, and the idle connections are open descriptors of the process "
                       "beside each round.")
else:
    plots["att"] = empty_plot("attestation.svg", "attestation")

# 6a. shim pass-through, runc and the floor, each beside the runc of its own phase.
pt = get("shim_bench", "passthrough_state")
fl = get("shim_bench", "floor_state")
if pt and fl:
    def whiskers(figs, key):
        v = sorted(x for f in figs for x in f.get(key, []))
        q = statistics.quantiles(v, n=10) if len(v) >= 2 else [v[0]] * 9
        return q[0], q[8]

    def ratio_text(r):
        return f", {r:.3f} x runc" if r is not None else ""

    bars = [("runc beside the shim", pt.baseline, *whiskers(pt.figs, "baseline_samples"), 0, ""),
            ("zorv-oci-shim", pt.value, *whiskers(pt.figs, "samples"), 1, ratio_text(pt.ratio)),
            ("runc beside the floor", fl.baseline, *whiskers(fl.figs, "baseline_samples"), 0, ""),
            ("exec-through floor", fl.value, *whiskers(fl.figs, "samples"), 1, ratio_text(fl.ratio))]
    a = write_dat("shim_pt.dat", [(i, f'"{name}"', v, lo, hi, ours, f'"{v:.3f} ms{r}"')
                                  for i, (name, v, lo, hi, ours, r) in enumerate(bars)])
    top = max(max(b[1], b[3]) for b in bars) * 1.12
    plots["pt"] = gnuplot("shim_passthrough.svg", f"""
set title '`runc --root R state ID` of a running container: the shim and the floor, each beside runc'
set ylabel 'wall time (ms): the table figure; whiskers p10–p90, runs pooled'
set style fill solid 0.6 border -1
set boxwidth 0.6
set xrange [-0.6:3.6]
set yrange [0:{top:.3f}]
set arrow from 1.5, graph 0 to 1.5, graph 1 nohead dt 2 lc rgb '#7f7f7f'
unset key
plot '{a}' using 1:3:($6 > 0.5 ? 0x9ecae1 : 0xd9d9d9):xtic(2) with boxes lc rgb variable notitle, \\
     '{a}' using 1:3:4:5 with yerrorbars lc rgb '#08519c' pt 7 notitle, \\
     '{a}' using 1:($3*1.04):7 with labels notitle
""")
    over = get("shim_bench", "over_floor")
    nruns = len(pt.figs)
    text = (f"Bars are the table's figures: each run's median over its invocations, then the median over the "
            f"runs ({runs_text(nruns)}); the whiskers pool every invocation of the runs (p10–p90). The floor is a static C "
            "program that only execs runc: the least any wrapper that execs runc can cost. The shim and the floor "
            "are measured in phases of their own, each alternating invocation by invocation with runc, and the "
            "machine's speed moves between phases: read each bar against the runc bar beside it (the shim "
            f"{pt.ratio:.3f} x its runc, the floor {fl.ratio:.3f} x its runc, ratios taken within each run), not "
            "the shim against the floor.")
    if fl.value > pt.value and fl.baseline > pt.baseline:
        text += (f" Here the floor's bar stands above the shim's because runc itself took {fmt(fl.baseline, 'ms')} "
                 f"in the floor's phase against {fmt(pt.baseline, 'ms')} in the shim's: a slower machine in that "
                 "phase, not a slower program.")
    elif fl.value > pt.value:
        text += (" Here the floor's bar stands above the shim's though runc's did not move: the difference is "
                 "within the spread of single invocations (the whiskers).")
    if over and over.ratio is not None:
        text += (f" Head to head in one phase, with runc replaced by `true` (\"shim against the floor\" in the "
                 f"table), the shim takes {over.ratio:.3f} x the floor.")
    captions["pt"] = text
else:
    plots["pt"] = empty_plot("shim_passthrough.svg", "shim pass-through")

# 6b. create burst.
cb = series("shim_bench", "burst")
if cb:
    a = write_dat("burst.dat", [(s.x, s.value, *spread(s.values), s.baseline, s.extra("floor_ms")) for s in cb])
    slots = int(cb[0].extra("slots") or 0)
    plots["cb"] = gnuplot("create_burst.svg", f"""
set title 'a burst of creates, resolve tool taking 50 ms, {slots} slots'
set xlabel 'creates at once (n)'
set ylabel 'wall time until the last create ends (ms)'
set xrange [0:{max(s.x for s in cb) * 1.05}]
set yrange [0:*]
plot '{a}' using 1:2:3:4 with yerrorlines lw 2 pt 7 lc rgb '#d62728' title 'zorv-oci-shim create x n (median, range over runs)', \\
     '{a}' using 1:5 with linespoints lw 2 dt 2 pt 6 lc rgb '#1f77b4' title 'ideal: ceil(n/slots) x 50 ms', \\
     '{a}' using 1:($5*1.05) with lines dt 3 lc rgb '#2ca02c' title 'goal: 1.05 x ideal', \\
     '{a}' using 1:6 with linespoints lw 1 dt 4 pt 4 lc rgb '#7f7f7f' title 'slot-limited floor: slots and tool alone'
""")
    captions["cb"] = ("Each point is a row of the table: the median of the run's rounds, then the median over the "
                      "runs (bars: the range). The ideal is computed, not measured: ceil(n / slots) x 50 ms.")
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
md.append(f"Each run forms every figure once, ours and its baseline, as the list below the table says. \"Ours\" "
          f"and \"baseline\" are the median of those figures over the {runs_text(len(runs))} (in brackets the "
          "range they spread over); the ratio is ours / baseline taken within each run, then the median of those "
          "ratios, so it need not equal the quotient of the two medians beside it. The goal column says what each "
          "goal is judged on: the median ratio, the median figure, or the median of ours less the baseline "
          "(\"added\"), each taken within the run.")
md.append("")
md.append("| figure | ours | baseline | ratio | goal | |")
md.append("|---|---|---|---|---|---|")
md.extend(rows)
md.append("")
md.append("How one run forms each figure (N is the size in the row):")
md.append("")
seen_kinds = set()
for k in order:
    s_ = summaries[k]
    text = formed(s_)
    if s_.name == "get_samples" or not text or text in seen_kinds:
        continue
    seen_kinds.add(text)
    if s_.bench == "containerd_bench":
        what = "`ctr run -d`, each variant"
    elif s_.bench == "json_bench":
        what = "JSON, each operation"
    elif s_.bench == "attest_bench":
        what = "attestation (pinned, without pinning, from the main process), N connections at once"
    elif s_.bench == "shim_bench" and text == _ALTERNATED:
        what = "shim pass-through, floor, own cost and whole `create`"
    else:
        what = label(s_)[0] if not num(s_.x) else (LABELS.get((s_.bench, s_.name)) or (s_.name,))[0].format(
            x="n" if s_.bench == "shim_bench" else "N", name=s_.name)
        what = what.split(", beside ")[0]
    md.append(f"- {what}: {text}.")
md.append("")
md.append("Where the baselines come from, and what flatters whom:")
md.append("")
md.append("- Gate figures run the real gate binary under socket activation in a private namespace, with a "
          "trivial static tool (prints `{}`) as the configuration tool; the direct baseline spawns the same "
          "tool (posix_spawn, pipes read to their end, reaped).")
md.append("- \"Beside N idle\": N admitted idle streams stay open on the gate during the measure; the "
          "benchmark process holds their client ends.")
md.append("- The 24-thread direct spawn baseline pays glibc's per-spawn stack mapping and the TLB shootdowns "
          "between its threads, which the gate's workers avoid; it is the ceiling the goals name, not the "
          "fastest possible start.")
md.append("- The direct spawns of the gate figures run in a helper process that the benchmark starts before "
          "its gate and streams, with nothing open but its standard descriptors and one socket, so that "
          "\"beside N idle\" baselines pay for no descriptor table the benchmark holds. Each spawns two "
          "ways: posix_spawn, and a clone that shares the spawner's memory until the exec (CLONE_VM | "
          "CLONE_VFORK), as the gate's runner does; the throughput and at-once figures are judged against "
          "the faster of the two, the round trips against posix_spawn with the clone beside it.")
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
md.append("Below each plot: what its points are, what it pools, and how its numbers meet the table's.")
md.append("")
md.append("### get round trip")
md.append(f"![get round trip CDF]({plots['rt']})")
md.append("")
if "rt" in captions:
    md.append(captions["rt"])
    md.append("")
md.append("### Replies per second against consumers")
md.append(f"![throughput]({plots['tp']})")
md.append("")
if "tp" in captions:
    md.append(captions["tp"])
    md.append("")
md.append("### Memory of idle streams")
md.append(f"![idle memory]({plots['idle']})")
md.append("")
if "idle" in captions:
    md.append(captions["idle"])
    md.append("")
md.append("### Push fan-out")
md.append(f"![push fan-out]({plots['fan']})")
md.append("")
if "fan" in captions:
    md.append(captions["fan"])
    md.append("")
md.append("### Attestation")
md.append(f"![attestation]({plots['att']})")
md.append("")
if "att" in captions:
    md.append(captions["att"])
    md.append("")
md.append("### The shim")
md.append(f"![shim pass-through]({plots['pt']})")
md.append("")
if "pt" in captions:
    md.append(captions["pt"])
    md.append("")
md.append(f"![create burst]({plots['cb']})")
md.append("")
if "cb" in captions:
    md.append(captions["cb"])
    md.append("")
# The traced breakdown of a get and of the other costs is taken by hand (perf, heaptrack), not by
# this script: it is kept in docs/latency-breakdown.md and carried into the report as it stands.
BREAKDOWN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "latency-breakdown.md")
if os.path.exists(BREAKDOWN):
    with open(BREAKDOWN) as f:
        text = f.read().rstrip("\n")
    lines = text.split("\n")
    md.append(lines[0])
    md.append("")
    md.append("Traced by hand with the recipes below, not by `scripts/bench-report.sh`: its figures are from the "
              "runs it names, and it is kept in `docs/latency-breakdown.md`, from which this section is copied.")
    md.extend(lines[1:])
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
