#!/usr/bin/env bash
# Builds the release preset, runs every benchmark beside its baseline several times, and writes
# the performance report with its plots:
#   scripts/bench-report.sh [--out DIR] [--runs N] [--prebuilt BUILD_DIR] [--smoke] [--keep]
# The report goes to DIR/performance.md and its plots to DIR/performance/ (DIR is docs/ unless
# given). Sizes follow the machine: full sweeps from 8 CPUs up, smaller ones below (so that a
# 2-core machine is done within 15 minutes); --smoke runs the smallest sizes once, in about a
# minute, and checks that the report and every plot came out. Run as root: the benchmarks need
# namespaces and cgroups, each runs in a private namespace of its own (tests/kit/bin/nsrun).
# --keep leaves the raw figures (JSON lines), the benchmarks' output and the plot scripts in
# the working directory it names at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

out=docs runs= build= smoke=0 keep=0
while (($#)); do
  case $1 in
    --out) out=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --prebuilt) build=$(realpath "$2"); shift 2 ;;
    --smoke) smoke=1; shift ;;
    --keep) keep=1; shift ;;
    *) echo "usage: scripts/bench-report.sh [--out DIR] [--runs N] [--prebuilt BUILD_DIR] [--smoke] [--keep]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "scripts/bench-report.sh: run as root (benchmarks use namespaces and cgroups)" >&2; exit 1; }
command -v gnuplot >/dev/null || { echo "scripts/bench-report.sh: gnuplot is missing; run scripts/setup.sh" >&2; exit 1; }

if [ -z "$build" ]; then
  ZORV_JOBS=${ZORV_JOBS:-$(nproc)} scripts/build.sh release
  build=$root/build/release
fi
for b in gate_stream_bench gate_push_bench attest_bench shim_bench; do
  [ -x "$build/$b" ] || { echo "scripts/bench-report.sh: $build/$b is not built" >&2; exit 1; }
done

cpus=$(nproc)
# The descriptor limit bounds the stream sweeps: the gate and the consumers each hold one end.
nofile=$(ulimit -Hn)
[ "$nofile" = unlimited ] && nofile=1048576
top=$(( (nofile - 1000) / 1000 * 1000 ))
((top > 50000)) && top=50000

if ((smoke)); then
  profile=smoke
  runs=${runs:-1}
  samples=200 tp_sizes="1 4" burst_sizes="50" idle_sizes="200 500" fan_sizes="100 200" fan_read_sizes="200" fan_rounds=3
  attest_sizes="10 50" attest_idle="0 100" attest_rounds=1 shim_rounds=10 create_sizes="4,8" create_rounds=1
  json_seconds=0.05 sustained=0 containerd_rounds=0 beside=100 engine_consumers=50
elif ((cpus >= 8)); then
  profile="full ($cpus CPUs)"
  runs=${runs:-3}
  samples=2000 tp_sizes="1 4 16 64 256" burst_sizes="1000" idle_sizes="1000 2000 5000 10000 $top"
  fan_sizes="100 1000 5000 10000 $top" fan_read_sizes="1000 10000" fan_rounds=15
  attest_sizes="10 100 300 1000 2000" attest_idle="0 2000" attest_rounds=5 shim_rounds=100
  create_sizes="10,25,50,100,200,400" create_rounds=3 json_seconds=0.5 sustained=1 containerd_rounds=10 beside=2000
  engine_consumers=1000
else
  profile="small ($cpus CPUs)"
  runs=${runs:-2}
  ((top > 10000)) && top=10000
  samples=1000 tp_sizes="1 4 16 64 256" burst_sizes="1000" idle_sizes="1000 2000 5000 $top"
  fan_sizes="100 1000 5000 $top" fan_read_sizes="1000 $top" fan_rounds=7
  attest_sizes="10 100 300 1000" attest_idle="0 2000" attest_rounds=3 shim_rounds=40
  create_sizes="10,25,50,100,200" create_rounds=1 json_seconds=0.3 sustained=0 containerd_rounds=5 beside=2000
  engine_consumers=1000
fi

work=$(mktemp -d /tmp/zorv-bench-report.XXXXXX)
cleanup() { if ((keep)); then echo "raw figures and logs kept in $work" >&2; else rm -rf "$work"; fi; }
trap cleanup EXIT
nsrun=$root/tests/kit/bin/nsrun
failures=$work/failures.txt
: >"$failures"

# Every figure of one run in one file; a benchmark that fails is named in the report, and the
# others still run.
bench() {
  local file=$1; shift
  local name=$1
  echo "--- $*" >>"$work/log.txt"
  if ! "$nsrun" -- "$build/$@" --json "$file" >>"$work/log.txt" 2>&1; then
    echo "$*" >>"$failures"
    echo "    FAILED: $* (its output: /tmp/zorv-bench-report.log)" >&2
  fi
}

# CPU time by kind over the whole run, from the first line of /proc/stat.
cpustat() { head -1 /proc/stat; }
start_stat=$(cpustat)
start=$(date -u +%s)
: >"$work/load.txt"
( while sleep 5; do cut -d' ' -f1 /proc/loadavg >>"$work/load.txt"; done ) &
sampler=$!
trap 'kill "$sampler" 2>/dev/null || true; cleanup' EXIT

have_containerd=0
((containerd_rounds > 0)) && [ -x /usr/bin/containerd ] && [ -x "$build/containerd_bench" ] && have_containerd=1
# Attestation against the real engines, where they are installed (the pod needs Python's gRPC).
engines=
[ -x /usr/bin/podman ] && [ -x /usr/bin/conmon ] && engines="$engines podman"
[ -x /usr/bin/containerd ] && /usr/bin/python3 -c 'import grpc' 2>/dev/null && engines="$engines containerd"

for ((r = 1; r <= runs; r++)); do
  f=$work/run-$r.jsonl
  : >"$f"
  echo "=== run $r of $runs ($profile)" >&2
  echo "    get round trip" >&2
  bench "$f" gate_stream_bench --samples "$samples" roundtrip
  bench "$f" gate_stream_bench --samples "$samples" --idle "$beside" roundtrip
  echo "    pipelining consumers: $tp_sizes" >&2
  for n in $tp_sizes; do bench "$f" gate_stream_bench --consumers "$n" throughput; done
  bench "$f" gate_stream_bench --idle "$beside" throughput
  echo "    consumers at once: $burst_sizes" >&2
  for n in $burst_sizes; do
    bench "$f" gate_stream_bench --consumers "$n" burst
    bench "$f" gate_stream_bench --consumers "$n" --idle "$beside" burst
  done
  echo "    idle streams: $idle_sizes" >&2
  for n in $idle_sizes; do bench "$f" gate_stream_bench --streams "$n" idle; done
  echo "    push fan-out: $fan_sizes" >&2
  for n in $fan_sizes; do bench "$f" gate_push_bench --streams "$n" --rounds "$fan_rounds" fanout; done
  for n in $fan_read_sizes; do bench "$f" gate_push_bench --streams "$n" --rounds "$fan_rounds" --readers 16 fanout; done
  ((sustained)) && bench "$f" gate_push_bench sustained
  echo "    attestation: $attest_sizes at once, beside $attest_idle idle" >&2
  for idle in $attest_idle; do
    for n in $attest_sizes; do bench "$f" attest_bench "$attest_rounds" --consumers "$n" --idle "$idle"; done
  done
  for e in $engines; do
    echo "    attestation against real $e: $engine_consumers at once" >&2
    bench "$f" attest_bench "$attest_rounds" --consumers "$engine_consumers" --engine "$e"
  done
  echo "    shim: pass-through, rewrite, create burst $create_sizes" >&2
  bench "$f" shim_bench --rounds "$shim_rounds" --burst-rounds "$create_rounds" --burst-n "$create_sizes"
  if [ -x "$build/json_bench" ]; then
    echo "    JSON codec" >&2
    "$build/json_bench" "$json_seconds" --json "$f" >>"$work/log.txt" 2>&1 || echo "json_bench" >>"$failures"
  fi
  if ((have_containerd)); then
    echo "    containerd" >&2
    bench "$f" containerd_bench --rounds "$containerd_rounds"
  fi
done

end=$(date -u +%s)
end_stat=$(cpustat)
kill "$sampler" 2>/dev/null || true
cut -d' ' -f1 /proc/loadavg >>"$work/load.txt"

git_rev=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD 2>/dev/null || git_rev="$git_rev (with uncommitted changes)"
cat >"$work/meta.env" <<EOF
profile=$profile
runs=$runs
cpus=$cpus
kernel=$(uname -r)
cpu_model=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
memory_kib=$(awk '/^MemTotal/ {print $2}' /proc/meminfo)
nofile=$nofile
start=$start
end=$end
start_stat=$start_stat
end_stat=$end_stat
revision=$git_rev
sizes=round trips $samples per side; pipelining $tp_sizes; at once $burst_sizes; idle $idle_sizes; fan-out $fan_sizes ($fan_rounds rounds); attestation $attest_sizes ($attest_rounds rounds) beside $attest_idle idle, against real${engines:- (none)} $engine_consumers at once; beside $beside idle for the gate; shim $shim_rounds rounds; creates $create_sizes ($create_rounds rounds); containerd $containerd_rounds rounds
EOF

[ -s "$failures" ] && cp "$work/log.txt" /tmp/zorv-bench-report.log
mkdir -p "$out"
python3 "$root/bench/report/report.py" "$work" "$out"

if ((smoke)); then
  report=$out/performance.md
  [ -s "$report" ] || { echo "smoke: $report was not written" >&2; exit 1; }
  missing=0
  for p in $(grep -o 'performance/[a-z_]*\.svg' "$report" | sort -u); do
    if ! [ -s "$out/$p" ] || ! grep -q '<svg' "$out/$p"; then
      echo "smoke: plot $out/$p is missing or empty" >&2
      missing=1
    fi
  done
  # Every plot is followed by the paragraph that says what it pools, and the table by the list
  # of how each figure is formed.
  bare=$(awk '/^!\[/ {plot=$0; next} plot != "" && NF {if (/^[#!]/) print plot; plot=""} END {if (plot != "") print plot}' "$report")
  [ -z "$bare" ] || { echo "smoke: plots without their explanation: $bare" >&2; missing=1; }
  grep -q '^How one run forms each figure' "$report" || { echo "smoke: the report does not say how its figures are formed" >&2; missing=1; }
  n=$(grep -o 'performance/[a-z_]*\.svg' "$report" | sort -u | wc -l)
  ((n >= 6)) || { echo "smoke: the report names only $n plots" >&2; missing=1; }
  [ -s "$failures" ] && { echo "smoke: benchmarks failed:" >&2; cat "$failures" >&2; missing=1; }
  ((missing == 0)) || exit 1
  echo "smoke: $report and its $n plots written"
fi
