#!/usr/bin/env python3
"""End-to-end checks of pxloop: the default run, every timing source with its
text and JSON output, the SVG plot, late iterations and their attribution,
--break-on, Ctrl-C, bad options, cyclictest's letters, and one case for each
fault the tool once had (FAULTS).

Usage: pxloopTest.py SECONDS COMMAND...   (COMMAND runs pxloop, perhaps under
an emulator).  Exits 77, which ctest reports as skipped, when the system
refuses real-time scheduling.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

SECONDS = sys.argv[1]
PXLOOP = sys.argv[2:]
SOURCES = ["abs-ms", "abs-us", "resettable-ms", "resettable-us",
           "named-ms", "named-us", "trigger", "scan"]
LIST_129 = ",".join(["1ms"] * 129)
BAD_OPTIONS = [  # arguments, the option the message must name
    (["-i", "0"], "-i/--period"),
    (["-i", "500us", "-s", "abs-ms"], "-i/--period"),
    (["-i", "1ms,2ms,3ms", "-t", "2"], "-i/--period"),
    (["-p", "70000"], "-p/--priority"),
    (["-a", "4096"], "-a/--processor"),
    (["-a", "1-0"], "-a/--processor"),
    (["-L", "5"], "-L/--mode"),
    (["-D", "soon"], "-D/--duration"),
    (["-s", "sundial"], "-s/--source"),
    (["--max-late", "-1"], "--max-late"),
    (["-h"], "-h"),
    (["--histfile", "x.txt"], "--histfile"),
    (["-r"], "-r/--relative"),        # cyclictest's, refused with the reason
    (["-c", "1"], "-c/--clock"),
    (["--policy=fifo"], "--policy"),
    (["--bogus"], "--bogus"),
    (["extra"], "extra"),
]


def run(*args, expect=0):
    done = subprocess.run(PXLOOP + list(args), capture_output=True, text=True, timeout=120)
    if done.returncode != expect:
        sys.exit(f"FAIL: pxloop {' '.join(args)} exited {done.returncode}, not {expect}\n"
                 f"{done.stdout}{done.stderr}")
    return done


def check(condition, what):
    if not condition:
        sys.exit(f"FAIL: {what}")


def load(path):
    with open(path) as f:
        return json.load(f)


def p99_from(histogram):
    """The bucket holding the ceil(0.99 n)-th latency, or None when it is over."""
    total = sum(histogram["counts"]) + histogram["over"]
    rank, seen = -(-99 * total // 100), 0
    for bucket, count in enumerate(histogram["counts"]):
        seen += count
        if seen >= rank:
            return bucket
    return None


def check_types(loop):
    """One JSON type per field: reals always carry a point, absent values are null."""
    lat, why = loop["latency_us"], loop["why_late"]
    check(all(isinstance(lat[k], float) for k in ("min", "avg", "p99", "max")), f"types {lat}")
    check(isinstance(loop["period_us"], float), "period_us type")
    check(loop["processor"] is None or isinstance(loop["processor"], int), "processor type")
    check(loop["cpu"] is None or isinstance(loop["cpu"], int), "cpu type")
    for wake in why["late_iterations"] + [why["worst"]]:
        check(isinstance(wake["latency_us"], float) and isinstance(wake["migrations"], int),
              f"wake record types {wake}")


def check_statistics(stats, periods_us, text):
    loops = stats["loops"]
    check([l["period_us"] for l in loops] == periods_us, f"periods {loops}")
    check([l["priority"] for l in loops] == [100, 200], "priorities")
    check(stats["ending"] == "duration" and stats["exit_status"] == 0, "how the run ended")
    check(stats["measurement"]["memory_locked"] or os.geteuid() != 0, "memory locked as root")
    for loop in loops:
        lat, hist = loop["latency_us"], loop["histogram"]
        check(loop["iterations"] > 0, f"{loop['name']} never woke")
        check(30 <= loop["fifo_priority"] <= 88, f"SCHED_FIFO priority {loop['fifo_priority']}")
        check(sum(hist["counts"]) + hist["over"] == loop["iterations"], "histogram total")
        check(0 <= lat["min"] <= lat["avg"] <= lat["max"], f"min/avg/max {lat}")
        expected = p99_from(hist)
        check(expected is None or int(lat["p99"]) == expected, f"p99 {lat} vs {expected}")
        check(loop["why_late"]["worst"]["latency_us"] == lat["max"], "worst wake-up is the max")
        check_types(loop)
    counts = [l["iterations"] for l in loops]
    check(f"count: {counts[0]:>10}{counts[1]:>11}" in text, "histogram count row")


def check_sources(tmp):
    for source in SOURCES:
        path = f"{tmp}/{source}.json"
        done = subprocess.run(PXLOOP + ["-q", "-h", "1000", "-s", source, "-i", "2ms,1ms",
                                        "-D", SECONDS, "--json", path],
                              capture_output=True, text=True, timeout=120)
        check(done.returncode == 0, f"{source} exited {done.returncode}: {done.stderr}")
        for line in ("# Time unit is microseconds (us)", "over:", "min:", "avg:", "max:",
                     "Why late", "worst"):
            check(line in done.stdout, f"{source}: output lacks {line!r}")
        check_statistics(load(path), [2000.0, 1000.0], done.stdout)


def timed_interrupt(args, delay):
    """Seconds from SIGINT to exit, the exit status and the output."""
    child = subprocess.Popen(PXLOOP + args, stdout=subprocess.PIPE, text=True)
    try:
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
    finally:
        child.kill()
    return time.monotonic() - sent, child.returncode, out


def check_interrupt(tmp):
    """Ctrl-C while the loops run, and in busy work."""
    took, status, out = timed_interrupt(["-q", "-D", "0", "--json", f"{tmp}/int.json"],
                                        float(SECONDS) + 0.5)
    check(status == 0 and "Iterations" in out and took < 10, f"Ctrl-C: {status} after {took}s")
    stats = load(f"{tmp}/int.json")
    check(stats["interrupted"] and stats["ending"] == "signal", "run not marked interrupted")
    took, status, _ = timed_interrupt(["-q", "-t1", "--work", "9s", "-D", "0"], 0.5)
    check(status == 0 and took < 2, f"busy work held Ctrl-C {took} s")


def check_without_privileges():
    """A refused real-time priority is one line saying how to grant it."""
    if os.geteuid() != 0 or not (shutil.which("setpriv") and shutil.which("prlimit")):
        return print("privilege check skipped: needs root, setpriv and prlimit")
    drop = ["setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice", "prlimit", "--rtprio=0"]
    done = subprocess.run(drop + PXLOOP + ["-q", "-D", SECONDS], capture_output=True, text=True,
                          timeout=120)
    check(done.returncode == 3 and "CAP_SYS_NICE" in done.stderr and "exit status 3" in done.stderr
          and done.stderr.count("\n") == 2, f"without CAP_SYS_NICE: exit {done.returncode}: "
          f"{done.stderr}")


def one_line_naming(option):
    return lambda done, tmp: check(option in done.stderr and done.stderr.count("\n") == 1,
                                   f"one line naming {option}: {done.stderr!r}")


def late_counted_once(done, tmp):
    loop = load(f"{tmp}/f.json")["loops"][0]
    check(loop["late"] == loop["iterations"] == 50, f"late {loop['late']} of {loop['iterations']}")
    why = loop["why_late"]
    check(why["late"]["count"] == 50 and len(why["late_iterations"]) == 50, "late attribution")


def max_late_reason(done, tmp):
    stats = load(f"{tmp}/f.json")
    check("more than --max-late 0" in done.stderr, f"no reason for exit 1: {done.stderr!r}")
    check(stats["exit_status"] == 1 and "--max-late" in stats["exit_reason"], "JSON exit")


def break_in_json(done, tmp):
    stats = load(f"{tmp}/f.json")
    brk = stats["break_on"]
    check(stats["ending"] == "break-on" and brk["limit_us"] == 1.0, f"break record {brk}")
    check(brk["wake"]["latency_us"] > 1.0 and "involuntary_switches" in brk["wake"], "break wake")
    check("over --break-on 1 us" in done.stdout and "runnable" in done.stdout, "break attribution")


def no_samples(done, tmp):
    loop = load(f"{tmp}/f.json")["loops"][0]
    check(loop["iterations"] == 0 and set(loop["latency_us"].values()) == {None}, "null latency")
    row = next(l for l in done.stdout.splitlines() if l.startswith("pxloop-0"))
    check(row.split()[1] == "1h" and row.split()[-4:] == ["-"] * 4, f"summary row {row!r}")


def busy_work_stops(done, tmp):
    check(load(f"{tmp}/f.json")["elapsed_s"] < 2, "busy work outlived -D")


def marker_absence_said(done, tmp):
    if os.path.exists("/sys/kernel/debug/tracing/trace_dr_ptk_marker"):
        return print("trace marker present, absence check skipped")
    check(done.stderr.count("is absent") == 1, f"--trace said nothing: {done.stderr!r}")


def processor_types(done, tmp):
    loops = load(f"{tmp}/f.json")["loops"]
    check([l["processor"] for l in loops] == [0, None], f"processors {loops}")
    for loop in loops:
        check_types(loop)


FAULTS = [  # one case per fault pxloop had: arguments, exit status, check(done, tmp)
    ("129-entry list", ["-p", ",".join(["100"] * 129)], 2, one_line_naming("-p/--priority")),
    ("unbounded --work", ["--work", "11s"], 2, one_line_naming("--work")),
    ("--work ignores -D", ["-q", "-t1", "--work", "5s", "-D", "0.3", "--json", "{tmp}/f.json"],
     0, busy_work_stops),
    ("late beyond iterations", ["-q", "-t1", "-i", "1ms", "-l", "50", "--work", "1500", "-L", "1",
                                "--json", "{tmp}/f.json"], 0, late_counted_once),
    ("empty --json", ["--json", ""], 2, one_line_naming("--json")),
    ("--json after the run", ["--json", "/no/such/dir/x.json"], 2, one_line_naming("--json")),
    ("--svg after the run", ["--svg", "/proc/version"], 2, one_line_naming("--svg")),
    ("silent --max-late", ["-q", "-t1", "-l", "20", "--work", "1500", "--max-late", "0",
                           "--json", "{tmp}/f.json"], 1, max_late_reason),
    ("break not in JSON", ["-q", "-b", "1", "-D", "30", "--json", "{tmp}/f.json"], 1,
     break_in_json),
    ("no samples as 0, period as 3600000ms", ["-q", "-t1", "-i", "1h", "-D", SECONDS,
                                             "--json", "{tmp}/f.json"], 0, no_samples),
    ("silent --trace", ["-q", "--trace", "-D", SECONDS], 0, marker_absence_said),
    ("mixed JSON types", ["-q", "-a", "0,auto", "-D", SECONDS, "--json", "{tmp}/f.json"], 0,
     processor_types),
]


def check_faults(tmp):
    for name, args, status, verify in FAULTS:
        started = time.monotonic()
        done = run(*[a.replace("{tmp}", tmp) for a in args], expect=status)
        check(time.monotonic() - started < 30, f"{name}: took too long")
        verify(done, tmp)


def check_cyclictest_letters(tmp):
    """-t alone is one loop per processor, -a takes ranges, -h takes a spaced value."""
    online = os.cpu_count()
    if online > 128:
        return
    run("-q", "-t", "-a", "-m", "-h", "20", "-D", SECONDS, "--json", f"{tmp}/t.json")
    loops = load(f"{tmp}/t.json")["loops"]
    check([l["processor"] for l in loops] == list(range(online)), f"-t -a: {loops}")
    check(all(l["cpu"] == l["processor"] for l in loops), "loops ran where they were put")
    run("-q", "-t", "3", "-a", f"0-{online - 1}", "-H", "20", "--histfile", f"{tmp}/h.txt",
        "-D", SECONDS, "--json", f"{tmp}/t.json")
    loops = load(f"{tmp}/t.json")["loops"]
    check([l["processor"] for l in loops] == [k % online for k in range(3)], "-a round robin")
    with open(f"{tmp}/h.txt") as f:
        check(f.readline().startswith("# Time unit") and " all" in f.readline(), "-H column")


def check_svg(tmp):
    run("-q", "-D", SECONDS, "--svg", f"{tmp}/plot.svg")
    root = ElementTree.parse(f"{tmp}/plot.svg").getroot()
    paths = list(root.iter("{http://www.w3.org/2000/svg}path"))
    check(len(paths) == 2, "one plot series per loop")
    check(all(p.get("d").count("M") == 1 for p in paths), "empty buckets break a series")
    marks = [l.get("class") for l in root.iter("{http://www.w3.org/2000/svg}line")]
    check(marks.count("p99") == 2 and marks.count("max") == 2, "p99 and max marks")


def main():
    # Long enough for one block of live lines, which a pipe gets each second.
    first = subprocess.run(PXLOOP + ["-D", "1.2"], capture_output=True, text=True, timeout=120)
    if first.returncode == 3 and "-832" in first.stderr:
        print("skipped: " + first.stderr.strip())
        sys.exit(77)
    check(first.returncode == 0, f"default run exited {first.returncode}: {first.stderr}")
    lines = first.stdout.splitlines()
    for name in ("T:  0 P:  100/", "T:  1 P:  200/", "Iterations", "Measured with"):
        check(any(name in l for l in lines), f"default run shows no {name!r}:\n{first.stdout}")
    check(all(len(l) < 80 for l in lines if l.startswith("T:")), "live lines fit 80 columns")
    with tempfile.TemporaryDirectory() as tmp:
        for args, option in BAD_OPTIONS:
            done = subprocess.run(PXLOOP + args, capture_output=True, text=True, timeout=120,
                                  cwd=tmp)
            check(done.returncode == 2, f"{args} exited {done.returncode}")
            one_line_naming(option)(done, tmp)
        check_faults(tmp)
        check_sources(tmp)
        check_svg(tmp)
        check_cyclictest_letters(tmp)
        check_interrupt(tmp)
    check_without_privileges()
    print("pxloop tests passed")


main()
