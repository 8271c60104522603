#!/bin/sh
# Wake-up latency of pxloop beside cyclictest (rt-tests), with the same
# settings, on the idle machine and under stress-ng load, in one run.
#
#   scripts/compare-cyclictest.sh [SECONDS [ROUNDS]]    (default 10 s, 2 rounds)
#
# Both run one loop per online processor, pinned, every 1000 us, memory
# locked, /dev/cpu_dma_latency held at 0, at SCHED_FIFO 59: cyclictest -p 59,
# pxloop -p 100, which the library maps onto 59 when it is the only priority
# in use.  The two take turns, ROUNDS times per condition, so slow drifts of
# the machine fall on both; p50/p99/max are over all threads and rounds,
# from 1 us histograms.  Needs root (or CAP_SYS_NICE and CAP_IPC_LOCK).
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-10}
rounds=${2:-2}
cpus=$(nproc)
out=$(mktemp -d)
stress=""
cleanup() {
  if [ -n "$stress" ]; then kill "$stress" 2>/dev/null || true; wait "$stress" 2>/dev/null || true; fi
  rm -rf "$out"
}
trap cleanup EXIT INT TERM

for tool in cyclictest stress-ng; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/setup-debian.sh)" >&2; exit 3; }
done
scripts/pxloop --version >/dev/null # builds build/release when needed

cyclictestCommand="cyclictest -m -S -p 59 -i 1000 -h 2000 -q -D $seconds"
pxloopCommand="scripts/pxloop -m -S -p 100 -i 1000 -h 2000 -q -D $seconds"
stressCommand="stress-ng --cpu $cpus --io $cpus --vm $cpus --vm-bytes 64M"

# runs CONDITION: ROUNDS turns of each tool, JSON files named after both.
runs() {
  round=1
  while [ "$round" -le "$rounds" ]; do
    $cyclictestCommand --json="$out/$1-cyclictest-$round.json" >/dev/null
    $pxloopCommand --json "$out/$1-pxloop-$round.json" >/dev/null 2>&1
    round=$((round + 1))
  done
}

echo "cyclictest: $cyclictestCommand"
echo "pxloop:     $pxloopCommand"
echo "load:       $stressCommand"
echo "$rounds rounds of ${seconds}s per tool and condition, $cpus processors, $(uname -r)"
runs idle
$stressCommand >/dev/null 2>&1 &
stress=$!
sleep 2 # the load is up before the first round
runs load
kill "$stress"
wait "$stress" 2>/dev/null || true
stress=""

python3 - "$out" <<'PYTHON'
import glob, json, sys

def histograms(path):
    """(histogram {us: count}, cycles, max us) per thread of one run."""
    data = json.load(open(path))
    if "thread" in data:  # cyclictest
        for t in data["thread"].values():
            yield {int(k): v for k, v in t["histogram"].items()}, t["cycles"], float(t["max"])
    else:
        for loop in data["loops"]:
            hist = loop["histogram"]
            yield dict(enumerate(hist["counts"])), loop["iterations"], loop["latency_us"]["max"]

def figures(paths):
    merged, cycles, worst = {}, 0, 0.0
    for path in paths:
        for hist, n, top in histograms(path):
            for us, count in hist.items():
                merged[us] = merged.get(us, 0) + count
            cycles, worst = cycles + n, max(worst, top)
    def percentile(p):  # the bucket holding the ceil(p n)-th wake-up; past the histogram, the max
        rank, seen = -(-p * cycles // 100), 0
        for us in sorted(merged):
            seen += merged[us]
            if seen >= rank:
                return float(us)
        return worst
    return cycles, percentile(50), percentile(99), worst

print(f"\n{'Condition':<10} {'Tool':<11} {'Wake-ups':>9} {'p50 us':>7} {'p99 us':>7} {'max us':>8}")
for condition in ("idle", "load"):
    for tool in ("cyclictest", "pxloop"):
        n, p50, p99, top = figures(sorted(glob.glob(f"{sys.argv[1]}/{condition}-{tool}-*.json")))
        print(f"{condition:<10} {tool:<11} {n:>9} {p50:>7.0f} {p99:>7.0f} {top:>8.0f}")
PYTHON
