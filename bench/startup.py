#!/usr/bin/env python3
"""Start-up time of voskelin-launcher to its page's first snapshot, against a bare GTK +
WebKitGTK window loading the same page (the floor of the shell).

Both run on a private Xvfb, one after the other, several times; the figure is the ratio of the
medians. The launcher reports through its probe (VOSKELIN_TEST_PROBE, here a FIFO): the moment
the first reply of "local" reaches the page and the page has loaded. The bare window prints
"loaded" when its page has loaded.

    bench/startup.py [--build build/dev] [--runs 15]
"""
import argparse
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start_xvfb():
    read, write = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        number += chunk
    os.close(read)
    return xvfb, ":" + number.decode().strip()


def environment(display, home):
    env = dict(os.environ)
    env.update({
        "DISPLAY": display,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "NO_AT_BRIDGE": "1",
    })
    for name in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "VOSKELIN_TEST_SCRIPT", "VOSKELIN_LAUNCHER_CHILD"):
        env.pop(name, None)
    return env


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def lines_until(fd, done, deadline=60.0):
    """Reads lines from fd until done(line) is true; returns the time of that line."""
    buffer = b""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if not ready:
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            if done(line):
                return time.monotonic()
    raise SystemExit("no answer from the program")


def launcher_once(program, env, fifo):
    started = time.monotonic()
    process = subprocess.Popen([program], env=dict(env, VOSKELIN_TEST_PROBE=fifo),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fd = os.open(fifo, os.O_RDONLY)  # the launcher opens the probe at start
    seen = set()

    def done(line):
        record = json.loads(line)
        if "loaded" in record:
            seen.add("loaded")
        if "reply" in record and record["reply"]["op"] == "local" and "value" in record["reply"]:
            seen.add("snapshot")
        return seen == {"loaded", "snapshot"}

    try:
        at = lines_until(fd, done)
    finally:
        os.close(fd)
        stop(process)
    return at - started


def bare_once(program, env, page):
    started = time.monotonic()
    process = subprocess.Popen([program, page], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        at = lines_until(process.stdout.fileno(), lambda line: line == b"loaded")
    finally:
        stop(process)
    return at - started


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    launcher = os.path.join(args.build, "src", "voskelin-launcher")
    bare = os.path.join(args.build, "bench", "voskelin_bare_window")
    page = "file://" + os.path.join(ROOT, "ui", "index.html")
    for program in (launcher, bare):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"{program}: not built")

    xvfb, display = start_xvfb()
    try:
        with tempfile.TemporaryDirectory(prefix="voskelin-bench-", ignore_cleanup_errors=True) as home:
            fifo = os.path.join(home, "probe")
            os.mkfifo(fifo)
            launcher_env = environment(display, os.path.join(home, "launcher"))
            bare_env = environment(display, os.path.join(home, "bare"))
            # One start each first, so that both find their folders made and the caches warm.
            launcher_once(launcher, launcher_env, fifo)
            bare_once(bare, bare_env, page)
            times = {"launcher": [], "bare": []}
            for _ in range(args.runs):
                times["launcher"].append(launcher_once(launcher, launcher_env, fifo))
                times["bare"].append(bare_once(bare, bare_env, page))
    finally:
        xvfb.terminate()
        xvfb.wait()

    launcher_median = statistics.median(times["launcher"])
    bare_median = statistics.median(times["bare"])
    for name, values in times.items():
        print(f"{name:9} median {statistics.median(values) * 1000:7.1f} ms   "
              f"min {min(values) * 1000:7.1f} ms   max {max(values) * 1000:7.1f} ms   ({len(values)} starts)")
    print(f"ratio     {launcher_median / bare_median:.3f} (launcher to first snapshot / bare window loaded)")


if __name__ == "__main__":
    sys.exit(main())
