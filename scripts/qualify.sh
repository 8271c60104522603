#!/bin/sh
# Qualifies the library on this machine, as a board owner runs it:
#   1. pxloop --chaos for DURATION (every exported function from many
#      threads at once, injected host faults, invariant checks);
#   2. wake-up latency of pxloop's normal mode on an idle machine;
#   3. the same under stress-ng load (CPU, I/O and memory workers).
# One report: qualify-report.txt and qualify-report.json in OUTDIR.
# Usage: scripts/qualify.sh DURATION [OUTDIR]   (DURATION as pxloop -D: 30m, 900s)
# Exit status: 0 all well, 1 a chaos breach (its seed is in the report),
# 3 the library or the system refused; stress-ng comes with setup-debian.sh.
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 DURATION [OUTDIR]" >&2
  exit 2
fi
duration=$1
out=${2:-.}
here="$(cd "$(dirname "$0")" && pwd)"
pxloop="$here/pxloop"
mkdir -p "$out"
latencySeconds=${QUALIFY_LATENCY_SECONDS:-60}
loops="-t 4 -i 1ms,500us,250us,2ms -p 100,200,300,400 -q -h1000"
workers=$(nproc)

status=0
echo "=== chaos for $duration"
"$pxloop" --chaos -D "$duration" --json "$out/chaos.json" >"$out/chaos.txt" 2>&1 || status=$?
cat "$out/chaos.txt"

echo "=== latency, idle, ${latencySeconds}s"
# shellcheck disable=SC2086
"$pxloop" $loops -D "$latencySeconds" --json "$out/idle.json" >"$out/idle.txt" 2>&1 || true
sed -n '/^Loop /,/^$/p' "$out/idle.txt"

echo "=== latency under stress-ng --cpu $workers --io $workers --vm $workers, ${latencySeconds}s"
stress-ng --cpu "$workers" --io "$workers" --vm "$workers" --vm-bytes 64M \
  --timeout "$((latencySeconds + 10))s" >/dev/null 2>&1 &
stress=$!
sleep 2
# shellcheck disable=SC2086
"$pxloop" $loops -D "$latencySeconds" --json "$out/loaded.json" >"$out/loaded.txt" 2>&1 || true
kill "$stress" 2>/dev/null || true
wait "$stress" 2>/dev/null || true
sed -n '/^Loop /,/^$/p' "$out/loaded.txt"

{
  echo "qualify.sh $duration on $(uname -srm), $(nproc) processors, $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  cat "$out/chaos.txt"
  echo
  echo "Latency, idle:"
  sed -n '/^Loop /,/^$/p' "$out/idle.txt"
  echo "Latency under stress-ng --cpu $workers --io $workers --vm $workers:"
  sed -n '/^Loop /,/^$/p' "$out/loaded.txt"
} >"$out/qualify-report.txt"
{
  printf '{"duration": "%s", "chaos_exit": %d,\n "chaos": ' "$duration" "$status"
  cat "$out/chaos.json" 2>/dev/null || printf 'null'
  printf ',\n "latency_idle": '
  cat "$out/idle.json" 2>/dev/null || printf 'null'
  printf ',\n "latency_loaded": '
  cat "$out/loaded.json" 2>/dev/null || printf 'null'
  printf '}\n'
} >"$out/qualify-report.json"
echo "=== report: $out/qualify-report.txt, $out/qualify-report.json (chaos exit $status)"
exit "$status"
