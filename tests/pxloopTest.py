#!/usr/bin/env python3
"""End-to-end checks of pxloop: the default run, every timing source with its
text and JSON output, the SVG plot, late iterations, --break-on, Ctrl-C and
bad options.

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
BAD_OPTIONS = [  # arguments, the option the message must name
    (["-i", "0"], "-i/--period"),
    (["-i", "500us", "-s", "abs-ms"], "-i/--period"),
    (["-i", "1ms,2ms,3ms", "-t", "2"], "-i/--period"),
    (["-p", "70000"], "-p/--priority"),
    (["-a", "4096"], "-a/--processor"),
    (["-m", "5"], "-m/--mode"),
    (["-D", "soon"], "-D/--duration"),
    (["-s", "sundial"], "-s/--source"),
    (["--max-late", "-1"], "--max-late"),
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


def p99_from(histogram):
    """The bucket holding the ceil(0.99 n)-th latency, or None when it is over."""
    total = sum(histogram["counts"]) + histogram["over"]
    rank, seen = -(-99 * total // 100), 0
    for bucket, count in enumerate(histogram["counts"]):
        seen += count
        if seen >= rank:
            return bucket
    return None


def check_statistics(stats, periods_us, text):
    loops = stats["loops"]
    check([l["period_us"] for l in loops] == periods_us, f"periods {loops}")
    check([l["priority"] for l in loops] == [100, 200], "priorities")
    for loop in loops:
        lat, hist = loop["latency_us"], loop["histogram"]
        check(loop["iterations"] > 0, f"{loop['name']} never woke")
        check(sum(hist["counts"]) + hist["over"] == loop["iterations"], "histogram total")
        check(0 <= lat["min"] <= lat["avg"] <= lat["max"], f"min/avg/max {lat}")
        expected = p99_from(hist)
        check(expected is None or int(lat["p99"]) == expected, f"p99 {lat} vs {expected}")
    counts = [l["iterations"] for l in loops]
    check(f"count: {counts[0]:>10}{counts[1]:>11}" in text, "histogram count row")


def check_sources(tmp):
    for source in SOURCES:
        path = f"{tmp}/{source}.json"
        done = subprocess.run(PXLOOP + ["-q", "-h", "-s", source, "-i", "2ms,1ms",
                                        "-D", SECONDS, "--json", path],
                              capture_output=True, text=True, timeout=120)
        if done.returncode == 3 and "not supported by this library" in done.stderr:
            print(f"{source}: not supported by this library, skipped")
            continue
        check(done.returncode == 0, f"{source} exited {done.returncode}: {done.stderr}")
        for line in ("# Time unit is microseconds (us)", "over:", "min:", "avg:", "max:"):
            check(line in done.stdout, f"{source}: histogram lacks {line!r}")
        with open(path) as f:
            check_statistics(json.load(f), [2000, 1000], done.stdout)


def check_interrupt(tmp):
    started = time.monotonic()
    child = subprocess.Popen(PXLOOP + ["-q", "-D", "0", "--json", f"{tmp}/int.json"],
                             stdout=subprocess.PIPE, text=True)
    try:
        time.sleep(float(SECONDS) + 0.5)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
    finally:
        child.kill()
    check(child.returncode == 0, f"Ctrl-C exit status {child.returncode}")
    check("Iterations" in out and time.monotonic() - started < 20, "Ctrl-C summary")
    with open(f"{tmp}/int.json") as f:
        check(json.load(f)["interrupted"], "run not marked interrupted")


def check_without_privileges():
    """A refused real-time priority is one line saying how to grant it."""
    if os.geteuid() != 0 or not (shutil.which("setpriv") and shutil.which("prlimit")):
        return print("privilege check skipped: needs root, setpriv and prlimit")
    drop = ["setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice", "prlimit", "--rtprio=0"]
    done = subprocess.run(drop + PXLOOP + ["-q", "-D", SECONDS], capture_output=True, text=True,
                          timeout=120)
    check(done.returncode == 3 and done.stderr.count("\n") == 1 and "CAP_SYS_NICE" in done.stderr,
          f"without CAP_SYS_NICE: exit {done.returncode}: {done.stderr}")


def main():
    # Long enough for one block of live lines, which a pipe gets each second.
    first = subprocess.run(PXLOOP + ["-D", "1.2"], capture_output=True, text=True, timeout=120)
    if first.returncode == 3 and "-832" in first.stderr:
        print("skipped: " + first.stderr.strip())
        sys.exit(77)
    check(first.returncode == 0, f"default run exited {first.returncode}: {first.stderr}")
    for name in ("pxloop-0   P:  100 I:     1ms", "pxloop-1   P:  200 I:   500us", "Iterations"):
        check(name in first.stdout, f"default run shows no {name!r}:\n{first.stdout}")
    for args, option in BAD_OPTIONS:
        done = run(*args, expect=2)
        check(option in done.stderr and done.stderr.count("\n") == 1, f"{args}: {done.stderr}")
    with tempfile.TemporaryDirectory() as tmp:
        check_sources(tmp)
        run("-q", "-D", SECONDS, "--svg", f"{tmp}/plot.svg")
        paths = ElementTree.parse(f"{tmp}/plot.svg").getroot().iter("{http://www.w3.org/2000/svg}path")
        check(len(list(paths)) == 2, "one plot series per loop")
        check_interrupt(tmp)
    run("-q", "-t", "1", "-i", "1ms", "--work", "1500", "-D", SECONDS, "--max-late", "0", expect=1)
    check_without_privileges()
    done = run("-q", "-b", "1", "-D", "30", expect=1)
    check("over --break-on 1 us" in done.stdout, "break-on names the loop and the limit")
    print("pxloop tests passed")


main()
