#!/usr/bin/env python3
"""The Windows ctl under Wine beside the Linux ctl: a fresh install of the sample game.

Makes a synthetic game (make_game.py), publishes it for "linux" and for "windows" (the same
files, the executable named voskelin.exe) with the Linux voskelin-release, serves both with nginx
on 127.0.0.1 and runs `apply` with the test ctl of each build (the same work code, over a data
folder and release server given on the command line) --runs times, one after the other, from
an empty data folder each time. Prints the median wall time of each, their ratio, and the cost
of starting a Windows program under Wine (the ctl printing its usage), with the prefix's Wine
server kept running as the tests keep it.

    wine_install_bench.py [--size-gib 1] [--runs 3] [--linux build/test] [--windows build/windows]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

from install_bench import HERE, REPO, Nginx, free_port, run


def timed(argv, env=None):
    start = time.monotonic()
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return time.monotonic() - start, done


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-gib", type=float, default=1.0, help="at least 1 (make_game.py)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--linux", default=os.path.join(REPO, "build", "test"), help="a Linux build with tests")
    parser.add_argument("--windows", default=os.path.join(REPO, "build", "windows"), help="scripts/windows's folder")
    parser.add_argument("--work", default="/tmp/voskelin-wine-bench")
    args = parser.parse_args()
    linux_ctl = os.path.join(args.linux, "tests", "voskelin-test-ctl")
    release_tool = os.path.join(args.linux, "src", "tools", "voskelin-release")
    windows_ctl = os.path.join(args.windows, "tests", "voskelin-test-ctl.exe")
    wine_run = os.path.join(REPO, "scripts", "wine-run")
    for program in (linux_ctl, release_tool, windows_ctl):
        if not os.path.exists(program):
            sys.exit(f"no {program}: build it first (cmake --build, scripts/windows)")
    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    key = os.path.join(work, "release.key")
    key_hex = run([release_tool, "keygen", "--out", key], stdout=subprocess.PIPE).stdout.decode().strip()
    run([sys.executable, os.path.join(HERE, "make_game.py"), "--size-gib", str(args.size_gib),
         os.path.join(work, "linux")], stdout=subprocess.DEVNULL)
    # The Windows game: the same files, linked, with the executable under its Windows name.
    shutil.copytree(os.path.join(work, "linux"), os.path.join(work, "windows"), copy_function=os.link)
    os.rename(os.path.join(work, "windows", "voskelin.x86_64"), os.path.join(work, "windows", "voskelin.exe"))
    pub = os.path.join(work, "pub")
    os.makedirs(pub)
    for platform in ("linux", "windows"):
        run([release_tool, "publish", "--key", key, "--platform", platform, "--channel", "stable",
             "--version", "1.0.0", os.path.join(work, platform), pub], stdout=subprocess.DEVNULL)
    shutil.rmtree(os.path.join(work, "windows"))
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(os.path.join(work, "linux")) for f in fs)

    port = free_port()
    nginx = Nginx(work, pub, port)
    base = f"http://127.0.0.1:{port}/updates"
    env = dict(os.environ, VOSKELIN_WINE_PREFIX=os.path.join(args.windows, "wine"))
    env.pop("VOSKELIN_LAUNCHER_CHILD", None)
    data = os.path.join(work, "data")
    linux, windows, starts = [], [], []
    try:
        run([wine_run, "--start"], env=env)
        for _ in range(args.runs):
            wall, done = timed([wine_run, windows_ctl], env)
            assert done.returncode == 2, done.stderr[-2000:]
            starts.append(wall)
            for argv, times in (([linux_ctl, data], linux), ([wine_run, windows_ctl, windows_path(data)], windows)):
                shutil.rmtree(data, ignore_errors=True)
                wall, done = timed(argv + [base, key_hex, "apply", "stable"], env)
                assert done.returncode == 0, done.stderr[-2000:]
                times.append(wall)
    finally:
        run([wine_run, "--stop"], env=env)
        nginx.stop()
        shutil.rmtree(data, ignore_errors=True)
    print(f"game: {total / 2**20:.0f} MiB in {sum(len(fs) for _, _, fs in os.walk(os.path.join(work, 'linux')))} files,"
          f" {args.runs} runs each, medians")
    print(f"Linux ctl:            {statistics.median(linux):7.2f} s")
    print(f"Windows ctl (Wine):   {statistics.median(windows):7.2f} s  ({statistics.median(windows) / statistics.median(linux):.2f}x)")
    print(f"Wine start of an exe: {statistics.median(starts):7.2f} s")


if __name__ == "__main__":
    main()
