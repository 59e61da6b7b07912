#!/usr/bin/env bash
# Turns the results of scripts/soak.sh (a directory holding gate-results.tsv, shim-results.tsv
# and gate-samples.tsv) into a Markdown report with a plot of the gate's resources over time:
#   tests/soak/reliability_report.sh RESULTS_DIR REPORT.md
# The plot (PNG) is written beside the report, in REPORT's directory under reliability/.
set -euo pipefail
results=$1 report=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
plotdir=$(dirname "$report")/reliability
# The tree's state before this script writes anything: the report and its plot do not count.
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$root" diff --quiet HEAD -- . ':!docs/reliability.md' ':!docs/reliability' 2>/dev/null || commit="$commit (with uncommitted changes)"
mkdir -p "$plotdir"
rm -f "$plotdir/gate-resources.svg"
samples=$results/gate-samples.tsv

files=()
for f in "$results/gate-results.tsv" "$results/shim-results.tsv"; do [ -f "$f" ] && files+=("$f"); done
field() { awk -F'\t' -v k="$1" -v n="$2" '$1==k && $2==n {print $3; exit}' "${files[@]}"; }
num() { local v; v=$(field count "$1"); echo "${v:-0}"; }
table() {  # kind prefix
  awk -F'\t' -v k="$1" -v p="$2" '$1==k && index($2,p)==1 {sub(p,"",$2); printf "| %s | %s |\n", $2, $3}' "${files[@]}"
}

# The tolerances the soak programs judge by (tests/soak/soak_gate.cpp and the gate soak's parts
# beside it, soak_shim.cpp), so that the report can state each beside the figure it judges: they
# change together.
wave1_slack_mib=128 later_slack_mib=32 hoard_mib=160 latency_ratio=2

# Four panels, one per resource, against seconds since the soak started; the memory panel also
# shows the baseline and what each wave's end may hold.
resident() { field meta "$1" | awk -F', ' '{split($4, w, " "); print w[1]}'; }
memory_lines=
base_kib=$(resident gate.baseline) first_kib=$(resident gate.after_wave_1)
[ -n "$base_kib" ] && memory_lines+=", $base_kib/1024.0 with lines dt 2 lw 1.5 lc rgb '#7f7f7f' title 'baseline'"
[ -n "$base_kib" ] && memory_lines+=", ($base_kib + $wave1_slack_mib*1024)/1024.0 with lines dt 3 lw 1.5 lc rgb '#d62728' title 'allowed after wave 1'"
[ -n "$first_kib" ] && memory_lines+=", ($first_kib + $later_slack_mib*1024)/1024.0 with lines dt 3 lw 1.5 lc rgb '#ff7f0e' title 'allowed after later waves'"
[ -n "$base_kib" ] && memory_lines+=", ($base_kib + $hoard_mib*1024)/1024.0 with lines dt 4 lw 1.5 lc rgb '#2ca02c' title 'allowed at the memory attack'"
if [ -s "$samples" ]; then
  gnuplot <<GP
set terminal pngcairo size 900,900 font "sans,10"
set output "$plotdir/gate-resources.png"
set datafile separator "\t"
set key off
set grid
set yrange [0:*]
set multiplot layout 4,1 title "zorv-config-gate during the soak"
set xlabel "seconds"
set ylabel "descriptors"
plot "$samples" using 1:2 every ::1 with lines lw 1.5
set ylabel "threads"
plot "$samples" using 1:3 every ::1 with lines lw 1.5
set ylabel "children"
plot "$samples" using 1:4 every ::1 with lines lw 1.5
set ylabel "resident MiB"
set key top center horizontal opaque samplen 3
set offsets 0, 0, graph 0.3, 0
plot "$samples" using 1:(\$5/1024) every ::1 with lines lw 1.5 notitle$memory_lines
unset multiplot
GP
fi

# How each invariant is checked and what it tolerates, one NAME<TAB>TEXT a line.
checks=$(cat <<CHECKS
the gate never exits	The gate's pid, sampled every 250 ms, is there in every sample.
no forged peer is ever served	A peer whose cgroup names a container it is not in, or whose container's engine answer fails, is garbage or stalls, receives no line within 10 s. Each line counts.
every valid request gets exactly one reply	Every request is answered within 45 s (the tools' limit is 30 s), and no id twice.
every reply carries the word its tool's outcome demands	Each reply against the outcome the stub tool was told to produce: \`fields\` (get) or nothing (set) for a success, \`refused\` for the refusal status, \`error\` for every other end. No exception.
a stream never receives a line that is not its own	No reply to an id the stream did not send, no pushed line of another identity, nothing else. No exception.
every pushed line reaches every live, draining stream of its identity	Each delivery is on every stream of its identity admitted before it was sent and still open 2 s after the gate answered it. No exception.
one producer's pushed lines arrive in increasing id order	Per stream and producer, each pushed id is above the last. No exception.
every delivery on the internal leg is answered	Each delivery gets its \`{"written":N}\` within 20 s.
a reading consumer's stream is never ended by the gate	No stream of a reading consumer is closed by the gate; only one not yet admitted while the soak floods the gate's descriptor table may be (counted apart, under Other counts).
a line that is not a valid request gets no reply	Garbage, reply-shaped and oversized lines get no line back within 10 s.
one container holds at most 1,024 connections	1 s after the flood's connections reached the engine, at most 1,024 of them are still open; each one over counts.
buffered unfinished input stays within the per-container budget	The gate's peak resident memory during the attack, less its baseline, stays within $hoard_mib MiB: the budget is 64 MiB of unfinished input, a growing buffer may hold twice what it carries, and the rest of the load gets room besides. Not checked on a sanitizer build.
healthy consumers' p99 latency within 2x of the unloaded run	The probes' p99 get round trip over all waves, divided by their p99 alone before the waves and by the host's own slowdown under the load (the p99 of the same tool run directly by the soak beside them, during the waves over alone; at least 1), is at most $latency_ratio (a --smoke run notes a miss without counting it).
after each wave descriptors, threads, children and memory return to baseline	Within 50 s of each wave's end: descriptors, threads and children equal the baseline's exactly; resident memory is at most the baseline + $wave1_slack_mib MiB after wave 1 (the allocator keeps some of what the attacks made the gate hold: the input budget, tool output) and at most wave 1's + $later_slack_mib MiB after each later wave. Memory is not checked on a sanitizer build. "Back to baseline" below gives each wave's figures beside what was allowed.
a new container is served after each wave	A container never seen before gets its reply to a get within 15 s after each wave.
a container's backlog neither starves a neighbour nor stops its own runs	Tenant attack, once after the waves: one container keeps four streams full of one-second runs (its bound of 256 outstanding, 1,500 pipelined); each of another container's quick gets is answered within 2 s, twice the tool's time, and the first container has at least 24 of its own runs answered meanwhile.
requests past the bounds wait: none is refused or dropped	Tenant attacks: every request pipelined past the stream, container and byte bounds (4 MiB lines, containers at their budgets, streams after hang-ups) is written and answered once its tools go on, and no gate line ends one of those streams.
request lines pipelined past the bounds keep the gate's memory bounded	Tenant attack: 8 connections of one container pipeline 24 gets of 4 MiB each (768 MiB) while their tools are held; the gate's peak resident memory (VmHWM, reset before) stays under 512 MiB. Not checked on a sanitizer build.
unread replies of one container keep the gate's memory bounded	Tenant attack: 16 connections of one container ask for 8 replies of 15 MB each and read none, while another container reads three; the gate's peak resident memory stays under 1 GiB. Not checked on a sanitizer build.
a container past its reply budget has its streams ended as not draining	In the same attack, at least one of the hoarding container's streams is ended with the gate's "is not draining" line; the reader gets its three replies whole.
containers at their budgets together keep the gate bounded and a neighbour served	Tenant attack: 24 containers with four streams each, 72 held gets of 224 KiB a stream (past 256 outstanding and near 64 MiB each, 1.5 GiB in all); the gate's peak resident memory stays under 1.5 GiB (its ceiling for requests is 1 GiB), and a neighbour's get is answered within 10 s once the tools go on. Memory not checked on a sanitizer build.
admitted streams get no error reply during a reconnecting descriptor flood	Tenant attack: two containers whose engine answers in 150 ms re-connect whatever the gate closes, under a descriptor limit of 1,000, until the gate has refused at its reserve; every reply on a stream admitted before carries its fields, and every push on the internal leg meanwhile is answered.
at most 64 attestations are under way at once	Tenant attack: 200 connections at once from 10 peers against an engine that answers in 300 ms; the engine stand-in never has more than 64 of their inspections under way.
every connection of a burst is served or refused by a line naming it	In the same attack, each connection gets its reply, or is closed with no line and a gate line names its peer's pid (as many lines as closed connections).
a stream that hangs up past its bounds gives back what it held	Tenant attack: five times, a stream pipelines 100 gets of 256 KiB and hangs up once the gate stops reading; the gate's descriptors, threads and children are back within 30 s, and three streams of 64 held gets of 300 KiB of that container are then all read without a pause on the container's bounds.
a neighbour is served while one container holds 1,000 idle connections	Tenant attack: one container opens 1,000 connections and sends nothing; a neighbour's five gets are answered, and the gate keeps all 1,000 open.
after the tenant attacks descriptors, threads and children return to baseline	Within 50 s of the last tenant attack, descriptors, threads and children equal the baseline's exactly.
the soak ran to its end	No part of the soak stopped on an error of its own (a rig that did not start, cgroups left behind).
an undisturbed create succeeds	Every create without an injected fault exits 0.
a reader never sees a partial config.json	Every version of config.json a reader opens, every 1 ms, parses as a JSON object.
resolve tools running at once never exceed the slot count	The soak's resolve tools alive at once, counted from /proc every 5 ms (less any being ended with its killed shim: SIGKILL pending, or the shim exiting or gone, whose slot the kernel frees at once), never exceed the slots ($(field meta shim.slots)); each excursion counts once.
no resolve tool outlives its shim	A resolve tool is gone within 1 s of its shim's SIGKILL or SIGTERM.
no slot stays held after its holder died	At the end every slot's lock can be taken at once.
no temporary or staged file is left behind	After every create the bundle holds config.json alone; at the end nothing new is left under /run.
concurrent creates on one bundle both complete	Both creates exit 0, save where runc itself refuses the second container of the shared cgroup after the shim handed over (counted apart).
a killed resolve tool fails the create with its cause	The create exits 1 and its message says \`signal: killed\`.
a failed create leaves config.json as it was	config.json is byte for byte what it was before the create.
every surviving container has exactly the injected variables	An exec through the shim sees each injected variable once, with its value, and no other.
a shim ended during a resolve never reports success	A shim ended by SIGTERM during its resolve never exits 0.
CHECKS
)

gate_req=$(( $(num "gate: get requests sent") + $(num "gate: set requests sent") ))
total_violations=$(awk -F'\t' '$1=="invariant" {s+=$3} END {print s+0}' "${files[@]}")
{
  echo "# Reliability: the soak under load, faults and attacks"
  echo
  echo "Generated by \`scripts/soak.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC') from commit"
  echo "\`$commit\`. Total violations: **$total_violations** (the goal is 0)."
  echo
  echo "## Machine"
  echo
  echo "| | |"
  echo "|---|---|"
  echo "| processor | $(lscpu | awk -F: '/Model name/ {gsub(/^ +/,"",$2); print $2; exit}') |"
  echo "| processors online | $(nproc) |"
  echo "| memory | $(free -g | awk '/Mem:/ {print $2 " GiB"}') |"
  echo "| system | $(. /etc/os-release && echo "$PRETTY_NAME"), kernel $(uname -r) |"
  echo "| runc | $(/usr/bin/runc --version 2>/dev/null | head -1) |"
  echo "| descriptor hard limit | $(ulimit -Hn) (the gate ran with $(field meta gate.fd_limit)) |"
  echo
  echo "## Duration and load"
  echo
  echo "| | |"
  echo "|---|---|"
  echo "| gate soak | $(field meta gate.duration_seconds) s: waves of $(field meta gate.wave_seconds) s, each followed by a quiet time, run: $(num "gate: waves") |"
  echo "| consumers | $(field meta gate.consumers) per wave over $(field meta gate.containers) containers and $(field meta gate.identities) identities, plus probes |"
  echo "| shim soak | $(field meta shim.duration_seconds) s, $(field meta shim.workers) workers on $(field meta shim.slots) resolver slots |"
  echo
  echo "## Served"
  echo
  echo "| | count |"
  echo "|---|---|"
  echo "| gate requests sent (get and set) | $gate_req |"
  echo "| gate replies received | $(num 'gate: replies received') |"
  echo "| deliveries pushed through the internal leg | $(num 'gate: deliveries pushed') |"
  echo "| pushed lines queued (sum of \`written\`) | $(num 'gate: pushed lines queued (sum of written)') |"
  echo "| pushed lines received by consumers | $(num 'gate: pushed lines received') |"
  echo "| pushed lines checked against live streams | $(num 'gate: pushed lines checked against live streams') |"
  echo "| consumer connections | $(num 'consumers: connections') |"
  echo "| shim creates served (of attempted) | $(num 'shim: creates served') of $(num 'shim: creates attempted') |"
  echo "| shim execs served | $(num 'shim: execs served') |"
  echo "| config.json versions parsed by the concurrent readers | $(num 'shim: config.json versions read by the concurrent reader') |"
  echo
  echo "## Faults and attacks injected"
  echo
  echo "| attack on the gate | count |"
  echo "|---|---|"
  table count "attacks: "
  echo
  echo "| tool outcome the gate's stub was told to produce | count |"
  echo "|---|---|"
  table count "tools: "
  echo
  echo "| engine stand-in answer (besides 0-300 ms of random latency on every call) | count |"
  echo "|---|---|"
  table count "engine: "
  echo
  echo "| fault in the shim soak | count |"
  echo "|---|---|"
  table count "faults: "
  echo
  echo "## Invariants"
  echo
  echo "Each invariant is judged throughout the run; the middle column says how, and what it tolerates."
  echo
  echo "| invariant | how it is checked, and its tolerance | violations |"
  echo "|---|---|---|"
  awk -F'\t' 'NR == FNR {how[$1] = $2; next}
    $1=="invariant" {printf "| %s | %s | %s |\n", $2, ($2 in how) ? how[$2] : "**not described by this report**", $3}' \
    <(printf '%s\n' "$checks") "${files[@]}"
  if awk -F'\t' '$1=="example" {found=1} END {exit !found}' "${files[@]}"; then
    echo
    echo "First violations of each kind:"
    echo
    awk -F'\t' '$1=="example" {gsub(/\|/,"\\|",$3); printf "- %s: `%s`\n", $2, $3}' "${files[@]}"
  fi
  echo
  echo "## The gate over time"
  echo
  echo "Sampled every 250 ms: open descriptors, threads, child processes and resident memory. In the"
  echo "memory panel the lines are the baseline, what the end of each wave may hold (below), and the"
  echo "peak the memory attack may reach."
  echo
  echo "![gate resources](reliability/gate-resources.png)"
  echo
  echo "### Back to baseline"
  echo
  echo "The baseline is the gate after a warm-up of 30 concurrent tool runs, before the first wave."
  echo "After each wave's quiet time its descriptors, threads and children must equal the baseline's,"
  echo "and its resident memory must stay within the last column: the baseline + $wave1_slack_mib MiB after"
  echo "wave 1 (what the allocator keeps of the attacks' buffers), wave 1's figure + $later_slack_mib MiB after"
  echo "each later wave, so that no later wave adds more than that to what the first left. Memory checks"
  echo "in this run: $(field meta gate.memory_checks)."
  echo
  echo "| | descriptors | threads | children | resident | resident allowed |"
  echo "|---|---|---|---|---|---|"
  awk -F'\t' -v s1="$wave1_slack_mib" -v s2="$later_slack_mib" '
    function facts(v, a) { n = split(v, a, ", "); for (i = 1; i <= n; ++i) { split(a[i], word, " "); a[i] = word[1] } }
    $1 == "meta" && $2 == "gate.baseline" { base = $3 }
    $1 == "meta" && $2 ~ /^gate\.after_wave_[0-9]+$/ { w = substr($2, 17) + 0; after[w] = $3; if (w > last) last = w }
    END {
      if (base == "") exit
      facts(base, b)
      printf "| baseline | %s | %s | %s | %.1f MiB | |\n", b[1], b[2], b[3], b[4] / 1024
      for (w = 1; w <= last; ++w) {
        if (!(w in after)) continue
        facts(after[w], f)
        if (w == 1) { first = f[4]; allowed = b[4] + s1 * 1024; how = "baseline + " s1 }
        else { allowed = first + s2 * 1024; how = "wave 1 + " s2 }
        printf "| after wave %d | %s | %s | %s | %.1f MiB | %.1f MiB (%s) |\n", w, f[1], f[2], f[3], f[4] / 1024, allowed / 1024, how
      }
    }' "${files[@]}"
  echo
  echo "### Other measures"
  echo
  echo "| measurement | value | judged by |"
  echo "|---|---|---|"
  awk -F'\t' -v hoard="$hoard_mib" -v ratio="$latency_ratio" -v fdlimit="$(field meta gate.fd_limit)" -v slots="$(field meta shim.slots)" '
    $1 == "meta" && $2 ~ /^(gate|shim)\./ && $2 !~ /(fd_limit|consumers|containers|identities|wave_seconds|duration_seconds|workers|slots|baseline|after_wave_[0-9]+|memory_checks)$/ {
      j = ""
      if ($2 ~ /memory_attack_wave/) j = "peak growth at most " hoard " MiB over the baseline"
      else if ($2 == "gate.latency_loaded") j = "p99 ratio, beyond the host slowdown, at most " ratio
      else if ($2 == "gate.latency_direct") j = "the host slowdown the p99 ratio is divided by"
      else if ($2 == "gate.latency_unloaded") j = "the reference of the p99 ratio"
      else if ($2 ~ /fd_flood_wave/) j = "none: how full the flood made the table (limit " fdlimit ")"
      else if ($2 == "gate.tenant_backlog") j = "each get under twice the tool time"
      else if ($2 == "gate.tenant_big_lines") j = "peak under 512 MiB"
      else if ($2 == "gate.tenant_unread_replies") j = "peak under 1 GiB, a stream ended as not draining"
      else if ($2 == "gate.tenant_at_budgets") j = "peak under 1.5 GiB"
      else if ($2 == "gate.tenant_attest_burst") j = "at most 64 inspections under way"
      else if ($2 == "gate.tenant_reconnect_flood") j = "no error reply, every push answered"
      else if ($2 == "gate.tenant_idle") j = "all kept open"
      else if ($2 == "shim.max_tools_at_once") j = "at most the slots (" slots ")"
      else if ($2 ~ /violations$/) j = "0"
      printf "| %s | %s | %s |\n", $2, $3, j
    }' "${files[@]}"
  echo
  echo "Other counts:"
  echo
  awk -F'\t' '$1=="count" && $2 ~ /^(consumers|shim): / && $2 !~ /(connections|creates|execs|read by)/ {printf "- %s: %s\n", $2, $3}' "${files[@]}"
} > "$report"
