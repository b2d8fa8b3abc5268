#!/usr/bin/env python3
"""Update and fresh install beside rsync --fsync, on loopback and through a simulated link.

Makes the game of `make_game.py --shape paks` (about 2.2 GB; with --shape spread the 2 GiB game
of `make_game.py --size-gib 2`) and its next version, publishes both with voskelin-release (the
next one with patches from the first, `--previous`, and beside that without, to compare the
time and memory of the two) and serves them with nginx on 127.0.0.1; serves the two game folders
with an rsync daemon too. Then measures, in one run:

- the update v1 -> v2 by `voskelin-test-ctl apply` (from a copy of a data folder where v1 is
  installed) against `rsync -a --delete --fsync` from the daemon onto a hard-linked copy of v1,
  on loopback and through link_proxy.py (--mbit, --rtt-ms), with the bytes the update
  downloads divided by the rate beside them, and the bytes each one received;
- the fresh install of the game on loopback against rsync into an empty folder;
- the fresh install through the link of a game of 3 paks of 50 MB and 300 files of 30 KB, and
  of one of 2,000 small files of 1 to 64 KiB, against their bytes divided by the rate;
- the peak extra disk of each update (the data folder or the copy of v1, each file counted
  once) against the bytes it had to write, and the peak memory of each run of the launcher (its
  anonymous memory too, sampled every 10 ms: files it maps count in the other).

    link_bench.py --build build/bench [--work /tmp/voskelin-link-bench] [--runs 3] [--update-only]
                  [--shape paks|spread] [--patch-below PERCENT] [--clones default|on|off|both]

With --clones both, every update and one-pak patch on loopback runs once with the copies out of
changed files shared with the installed file where the file system allows it and once written
(VOSKELIN_TEST_RANGE_CLONES=0, read by the test builds), one after the other, with the file
system's blocks each one took (its free space before and after, on the disk) beside its time.
"""
import argparse
import json
import os
import pwd
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import make_game  # noqa: E402
from install_bench import free_port, run  # noqa: E402

MiB = 1 << 20


def wait_for_port(port, proc):
    for _ in range(1000):
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} ended with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError(f"nothing listens on {port}")


class Servers:
    """nginx serving every publication folder, an rsync daemon serving the game folders, and a
    link proxy in front of each."""

    def __init__(self, work, publications, modules, mbit, rtt_ms):
        self.procs = []
        try:
            self.serve(work, publications, modules, mbit, rtt_ms)
        except BaseException:
            # What started before the failure must not outlive the bench.
            self.stop()
            raise

    def serve(self, work, publications, modules, mbit, rtt_ms):
        prefix = os.path.join(work, "nginx")
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        self.http, self.rsync = free_port(), free_port()
        self.http_link, self.rsync_link = free_port(), free_port()
        user = f"user {pwd.getpwuid(os.getuid()).pw_name};\n" if os.getuid() == 0 else ""
        temp = "".join(f"  {kind}_temp_path {prefix}/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        places = "".join(f"    location /{name}/ {{ alias {path}/; }}\n" for name, path in publications.items())
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write(f"{user}worker_processes 4;\nerror_log {prefix}/logs/error.log;\npid {prefix}/nginx.pid;\n"
                    f"events {{ worker_connections 1024; }}\nhttp {{\n  access_log off;\n  sendfile on;\n"
                    f"  keepalive_requests 100000;\n{temp}"
                    f"  server {{\n    listen 127.0.0.1:{self.http};\n{places}  }}\n}}\n")
        self.start(["nginx", "-p", prefix, "-c", os.path.join(prefix, "nginx.conf"), "-g", "daemon off;"], self.http)
        # A file of each daemon's own: the children of an earlier one may still hold theirs locked.
        conf = os.path.join(work, f"rsyncd-{self.rsync}.conf")
        with open(conf, "w") as f:
            owner = "uid = 0\ngid = 0\n" if os.getuid() == 0 else ""
            f.write(f"pid file = {work}/rsyncd-{self.rsync}.pid\nuse chroot = no\nread only = yes\n{owner}")
            for name, path in modules.items():
                f.write(f"[{name}]\n  path = {path}\n")
        self.start(["rsync", "--daemon", "--no-detach", f"--config={conf}", "--address=127.0.0.1",
                    f"--port={self.rsync}"], self.rsync)
        proxy = [sys.executable, os.path.join(HERE, "link_proxy.py")]
        link = ["--mbit", str(mbit), "--rtt-ms", str(rtt_ms)]
        self.start(proxy + [str(self.http_link), str(self.http)] + link, self.http_link)
        self.start(proxy + [str(self.rsync_link), str(self.rsync)] + link, self.rsync_link)

    def start(self, argv, port):
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
        self.procs.append(proc)
        wait_for_port(port, proc)

    def stop(self):
        for proc in self.procs:
            proc.send_signal(signal.SIGTERM)
        for proc in self.procs:
            proc.wait()


def disk_use(folder):
    """Bytes allocated to the files and folders under `folder`, each inode counted once."""
    seen, total = set(), 0
    stack = [folder]
    while stack:
        try:
            entries = list(os.scandir(stack.pop()))
        except FileNotFoundError:
            continue
        for entry in entries:
            try:
                st = entry.stat(follow_symlinks=False)
            except FileNotFoundError:
                continue
            if (st.st_dev, st.st_ino) not in seen:
                seen.add((st.st_dev, st.st_ino))
                total += st.st_blocks * 512
            if entry.is_dir(follow_symlinks=False):
                stack.append(entry.path)
    return total


class PeakDisk:
    """Samples disk_use(folder) on a thread while a run lasts; `extra` is the peak less the start."""

    def __init__(self, folder):
        self.folder = folder
        self.start = disk_use(folder)
        self.peak = self.start
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample)
        self.thread.start()

    def sample(self):
        while not self.done.wait(0.1):
            self.peak = max(self.peak, disk_use(self.folder))

    def stop(self):
        self.done.set()
        self.thread.join()
        self.peak = max(self.peak, disk_use(self.folder))
        return self.peak - self.start


class PeakAnon:
    """Samples the anonymous memory (RssAnon) of the child of /usr/bin/time `proc` on a thread;
    `peak` in KiB."""

    def __init__(self, proc):
        self.proc = proc
        self.peak = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample)
        self.thread.start()

    def sample(self):
        child = None
        while not self.done.wait(0.01):
            try:
                if child is None:
                    with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                        child = int(f.read().split()[0])
                with open(f"/proc/{child}/status") as f:
                    for line in f:
                        if line.startswith("RssAnon:"):
                            self.peak = max(self.peak, int(line.split()[1]))
            except (OSError, IndexError, ValueError):
                child = None if child is None else child

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def timed(argv, work, watch=None, anon=None):
    """Runs argv to its end; (wall seconds, stdout, peak RSS in KiB, peak extra disk bytes), and
    fills `anon` (a list) with its peak anonymous memory in KiB when given one.
    What earlier runs wrote is on the disk first: gigabytes still being written back would slow
    down whatever runs next."""
    os.sync()
    rss_file = os.path.join(work, "rss")
    disk = PeakDisk(watch) if watch else None
    start = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-o", rss_file, "-f", "%M"] + argv, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    sampler = PeakAnon(proc) if anon is not None else None
    out, err = proc.communicate()
    wall = time.monotonic() - start
    if sampler:
        anon.append(sampler.stop())
    extra = disk.stop() if disk else 0
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed: {err.decode()[-2000:]}")
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    return wall, out.decode(), rss, extra


def taken(folder):
    """The bytes of the file system of `folder` in use, once what was written is on the disk: what
    a run takes is the difference, shared blocks counted once."""
    os.sync()
    info = os.statvfs(folder)
    return (info.f_blocks - info.f_bfree) * info.f_frsize


def clone_modes(args):
    """(label suffix, VOSKELIN_TEST_RANGE_CLONES or None for the launcher's own choice) for each way
    the loopback updates run."""
    if args.clones == "both":
        return [(", clones on", "1"), (", clones off", "0")]
    return [("", {"on": "1", "off": "0"}.get(args.clones))]


def share_ranges(value):
    """Sets VOSKELIN_TEST_RANGE_CLONES for the runs that follow; None leaves it to the launcher."""
    if value is None:
        os.environ.pop("VOSKELIN_TEST_RANGE_CLONES", None)
    else:
        os.environ["VOSKELIN_TEST_RANGE_CLONES"] = value


def read_counts(argv, work):
    """Runs argv to its end, its counts read while it is a zombie, before it is reaped: (wall
    seconds, stdout, {"rchar": bytes read through read calls, "read_bytes": bytes the storage
    gave it, …} from /proc/<pid>/io)."""
    os.sync()
    with open(os.path.join(work, "out"), "w+b") as out, open(os.path.join(work, "err"), "w+b") as err:
        start = time.monotonic()
        proc = subprocess.Popen(argv, stdout=out, stderr=err)
        os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
        wall = time.monotonic() - start
        with open(f"/proc/{proc.pid}/io") as f:
            io = {k: int(v) for k, v in (line.split(": ") for line in f.read().splitlines())}
        proc.wait()
        out.seek(0)
        err.seek(0)
        if proc.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed: {err.read().decode()[-2000:]}")
        return wall, out.read().decode(), io


def evict(folder):
    """Drops the clean cached pages of every file below `folder` (only those: the page cache of
    the rest of the machine stays), so that what reads them next reads the disk."""
    os.sync()
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path):
                continue
            fd = os.open(path, os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


class Launcher:
    def __init__(self, build, work, key_hex):
        self.ctl = os.path.join(build, "tests", "voskelin-test-ctl")
        self.work = work
        self.key_hex = key_hex
        self.env = dict(os.environ)
        self.env.pop("VOSKELIN_LAUNCHER_CHILD", None)

    def apply(self, data, base, watch=None, anon=None):
        wall, out, rss, extra = timed([self.ctl, data, base, self.key_hex, "apply", "stable"], self.work, watch, anon)
        return wall, json.loads(out)["downloaded"], rss, extra

    def cold_apply(self, data, base):
        """"apply" with the pages of `data` dropped first: (wall seconds, /proc/<pid>/io)."""
        evict(data)
        wall, _, io = read_counts([self.ctl, data, base, self.key_hex, "apply", "stable"], self.work)
        return wall, io

    def verify(self, data):
        """"verify" of the installed build, which records what it checked."""
        run([self.ctl, data, "", self.key_hex, "verify", "stable"], stdout=subprocess.DEVNULL)


def publish(release, key, game, pub, version, previous=(), work=None, patch_below=None):
    """The document published; with `work`, also the wall time and peak RSS (KiB) of the run."""
    argv = [release, "publish", "--key", key, "--platform", "linux", "--channel", "stable", "--version", version,
            "--json"]
    for folder in previous:
        argv += ["--previous", folder]
    if patch_below is not None:
        argv += ["--patch-below", str(patch_below)]
    argv += [game, pub]
    if work is None:
        return json.loads(run(argv, stdout=subprocess.PIPE).stdout)
    wall, out, rss, _ = timed(argv, work)
    return json.loads(out), wall, rss


def written_bytes(new, old):
    """The bytes of the files of `new` that are not the same file in `old`: what an update writes."""
    have = {(a["path"], a["hash"], a["size"]) for a in old["files"]}
    return sum(a["size"] for a in new["files"] if (a["path"], a["hash"], a["size"]) not in have)


def changed_bytes(new, old):
    """The bytes of the files of `old` that `new` lists at their path with other content: what an
    update must read to copy their unchanged chunks."""
    kept = {(a["path"], a["hash"], a["size"]) for a in new["files"]}
    paths = {a["path"] for a in new["files"]}
    return sum(a["size"] for a in old["files"] if a["path"] in paths and (a["path"], a["hash"], a["size"]) not in kept)


def small_game(folder, paks, files, low, high, seed):
    """`paks` sizes of large files and `files` small ones of low..high bytes, plus the executable."""
    rng = random.Random(seed)
    make_game.write_random(os.path.join(folder, "voskelin.x86_64"), seed, MiB)
    for i, size in enumerate(paks):
        make_game.write_random(os.path.join(folder, f"data/pack{i}.pak"), seed + 1 + i, size)
    for i in range(files):
        make_game.write_random(os.path.join(folder, f"data/ui/{i // 100:02d}/asset{i:04d}.bin"), seed + 100 + i,
                               rng.randint(low, high))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="a build with the tests (voskelin-test-ctl)")
    parser.add_argument("--work", default="/tmp/voskelin-link-bench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--mbit", type=float, default=100)
    parser.add_argument("--rtt-ms", type=float, default=50)
    parser.add_argument("--small-only", action="store_true", help="only the fresh installs of the small games")
    parser.add_argument("--update-only", action="store_true", help="only the update on loopback and rsync's")
    parser.add_argument("--patch-only", action="store_true",
                        help="only the one-pak patch of a 1 GiB game on loopback and rsync's")
    parser.add_argument("--shape", choices=("paks", "spread"), default="paks",
                        help="the large game: make_game.py --shape paks, or its 2 GiB game of many files")
    parser.add_argument("--patch-below", type=int, help="voskelin-release publish --patch-below for the next version")
    parser.add_argument("--clones", choices=("default", "on", "off", "both"), default="default",
                        help="share the blocks copied out of changed files where the file system allows it (on), or "
                             "not (off), or run both ways; default: as the launcher chooses (btrfs only)")
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    release = os.path.join(args.build, "src", "tools", "voskelin-release")
    key = os.path.join(work, "release.key")
    key_hex = run([release, "keygen", "--out", key], stdout=subprocess.PIPE).stdout.decode().strip()
    launcher = Launcher(args.build, work, key_hex)
    rate = args.mbit * 1e6 / 8

    v1, v2 = os.path.join(work, "v1"), os.path.join(work, "v2")
    pub = os.path.join(work, "pub")
    signed = os.path.join(pub, "stable-linux.signed")
    publishing = []
    if args.patch_only:
        try:
            patch(args, work, launcher, release, key, print_line)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return
    if not args.small_only:
        shape = ["--shape", "paks"] if args.shape == "paks" else ["--size-gib", "2"]
        run([sys.executable, os.path.join(HERE, "make_game.py")] + shape + [v1, v2], stdout=subprocess.DEVNULL)
        doc1 = publish(release, key, v1, pub, "1.0.0")
        shutil.copy(signed, os.path.join(work, "v1.signed"))
        # The same publication folder for both: v1's objects are there, as on a publisher's disk.
        plain = os.path.join(work, "pub-plain")
        run(["cp", "-al", pub, plain])
        _, plain_wall, plain_rss = publish(release, key, v2, plain, "1.1.0", work=work)
        shutil.rmtree(plain)
        doc2, patched_wall, patched_rss = publish(release, key, v2, pub, "1.1.0", previous=[v1], work=work,
                                                   patch_below=args.patch_below)
        shutil.copy(signed, os.path.join(work, "v2.signed"))
        total = sum(a["size"] for a in doc1["files"])
        patches = [p for a in doc2["files"] for p in a.get("patches", [])]
        publishing = [("publish v2 without --previous", plain_wall, "s"),
                      ("publish v2 with --previous v1", patched_wall, "s"),
                      ("publish v2: with / without --previous", patched_wall / plain_wall, ""),
                      ("publish v2 without --previous: peak memory", plain_rss / 1024, "MiB"),
                      ("publish v2 with --previous v1: peak memory", patched_rss / 1024, "MiB"),
                      ("publish v2: patches listed", len(patches), ""),
                      ("publish v2: bytes of the patches", sum(p["size"] for p in patches), "bytes")]
    games = {}
    smalls = (("mid", [50_000_000] * 3, 300, 30_000, 30_000), ("small", [], 2000, 1024, 64 * 1024))
    for name, paks, files, low, high in () if args.update_only else smalls:
        folder = os.path.join(work, name)
        small_game(folder, paks, files, low, high, seed=70_000 + len(games) * 10_000)
        games[name] = publish(release, key, folder, os.path.join(work, "pub-" + name), "1.0.0")

    servers = Servers(work, {"updates": pub, "mid": os.path.join(work, "pub-mid"),
                             "small": os.path.join(work, "pub-small")},
                      {"v1": v1, "v2": v2}, args.mbit, args.rtt_ms)
    loopback = f"http://127.0.0.1:{servers.http}"
    linked = f"http://127.0.0.1:{servers.http_link}"
    report = []

    def line(name, value, unit=""):
        report.append((name, value, unit))
        print(f"{name:58} {value:10.3f} {unit}" if isinstance(value, float) else f"{name:58} {value:>10} {unit}",
              flush=True)

    for entry in publishing:
        line(*entry)
    try:
        if not args.small_only:
            big(args, work, launcher, servers, doc1, doc2, total, signed, v1, rate, line)
        if not args.small_only and not args.update_only:
            patch(args, work, launcher, release, key, line)
        for name, doc in games.items():
            size = sum(a["size"] for a in doc["files"])
            label = f"fresh install, {len(doc['files'])} files of {size / 1e6:.0f} MB"
            wall, _, _, _ = launcher.apply(os.path.join(work, "data-" + name), f"{loopback}/{name}")
            line(label + ", loopback: launcher", wall, "s")
            link_runs = []
            for _ in range(args.runs):
                shutil.rmtree(os.path.join(work, "data-link-" + name), ignore_errors=True)
                link_runs.append(launcher.apply(os.path.join(work, "data-link-" + name), f"{linked}/{name}"))
            wall = statistics.median(r[0] for r in link_runs)
            got, rss = link_runs[0][1], max(r[2] for r in link_runs)
            alone = (got + os.path.getsize(os.path.join(work, "pub-" + name, "stable-linux.signed"))) / rate
            line(label + ", link: launcher (median)", wall, "s")
            line(label + ", link: the bytes alone", alone, "s")
            line(label + ", link: launcher / bytes alone (goal <= 1.05)", wall / alone)
            line(label + ": peak memory", rss / 1024, "MiB")
    finally:
        servers.stop()
        shutil.rmtree(work, ignore_errors=True)


def print_line(name, value, unit=""):
    print(f"{name:58} {value:10.3f} {unit}" if isinstance(value, float) else f"{name:58} {value:>10} {unit}",
          flush=True)


def patch(args, work, launcher, release, key, line):
    """The update of a 1 GiB game of which one pak changes, on loopback, beside rsync's."""
    p1, p2, pub = os.path.join(work, "p1"), os.path.join(work, "p2"), os.path.join(work, "pub-patch")
    run([sys.executable, os.path.join(HERE, "make_game.py"), "--shape", "onepak", p1, p2], stdout=subprocess.DEVNULL)
    signed = os.path.join(pub, "stable-linux.signed")
    publish(release, key, p1, pub, "1.0.0")
    shutil.copy(signed, os.path.join(work, "p1.signed"))
    publish(release, key, p2, pub, "1.1.0")
    shutil.copy(signed, os.path.join(work, "p2.signed"))
    servers = Servers(work, {"patch": pub}, {"p2": p2}, args.mbit, args.rtt_ms)
    base = f"http://127.0.0.1:{servers.http}/patch"
    data, installed, dest = (os.path.join(work, name) for name in ("data-patch", "data-patch.v1", "dest-patch"))
    try:
        shutil.copy(os.path.join(work, "p1.signed"), signed)
        launcher.apply(installed, base)
        shutil.copy(os.path.join(work, "p2.signed"), signed)
        modes = clone_modes(args)
        ours, theirs, rsync_taken = {mode: [] for mode in modes}, [], []
        for _ in range(args.runs):
            for mode in modes:
                shutil.rmtree(data, ignore_errors=True)
                run(["cp", "-al", installed, data])
                launcher.verify(data)
                share_ranges(mode[1])
                before = taken(work)
                ours[mode].append(launcher.apply(data, base) + (taken(work) - before,))
            shutil.rmtree(dest, ignore_errors=True)
            run(["cp", "-al", p1, dest])
            before = taken(work)
            theirs.append(timed(["rsync", "-a", "--delete", "--fsync", f"rsync://127.0.0.1:{servers.rsync}/p2/",
                                 dest + "/"], work)[0])
            rsync_taken.append(taken(work) - before)
        rsync_wall = statistics.median(theirs)
        line("one-pak patch of 1 GiB, loopback: rsync --fsync (median)", rsync_wall, "s")
        line("one-pak patch of 1 GiB, rsync: blocks taken (median)", statistics.median(rsync_taken), "bytes")
        for mode in modes:
            wall = statistics.median(r[0] for r in ours[mode])
            line(f"one-pak patch of 1 GiB, loopback: launcher{mode[0]} (median)", wall, "s")
            line(f"one-pak patch of 1 GiB, loopback: launcher{mode[0]} / rsync (goal <= 1.3)", wall / rsync_wall)
            line(f"one-pak patch of 1 GiB{mode[0]}: blocks taken (median)", statistics.median(r[4] for r in ours[mode]),
                 "bytes")
            line(f"one-pak patch of 1 GiB{mode[0]}: peak memory", max(r[2] for r in ours[mode]) / 1024, "MiB")
    finally:
        servers.stop()
        for folder in (data, installed, dest, p1, p2, pub):
            shutil.rmtree(folder, ignore_errors=True)


def big(args, work, launcher, servers, doc1, doc2, total, signed, v1, rate, line):
    """The update and the fresh install of the large game."""
    loopback = f"http://127.0.0.1:{servers.http}"
    linked = f"http://127.0.0.1:{servers.http_link}"
    data, installed = os.path.join(work, "data"), os.path.join(work, "data.v1")
    shutil.copy(os.path.join(work, "v1.signed"), signed)
    fresh_wall, got, fresh_rss, _ = launcher.apply(data, loopback + "/updates")
    assert got == total, (got, total)
    os.rename(data, installed)
    shutil.copy(os.path.join(work, "v2.signed"), signed)

    anon = []

    def update(base, cold=False, clones=None):
        shutil.rmtree(data, ignore_errors=True)
        run(["cp", "-al", installed, data])
        # A second name changed every file: "verify" records them as the install that made
        # them had (untimed).
        launcher.verify(data)
        share_ranges(clones)
        if cold:
            return launcher.cold_apply(data, base)
        before = taken(work)
        return launcher.apply(data, base, watch=data, anon=anon) + (taken(work) - before,)

    dest = os.path.join(work, "dest")

    def rsync(port, fresh=False):
        shutil.rmtree(dest, ignore_errors=True)
        if fresh:
            os.makedirs(dest)
        else:
            run(["cp", "-al", v1, dest])
        before = taken(work)
        wall, out, _, extra = timed(["rsync", "-a", "--delete", "--fsync", "--stats", f"rsync://127.0.0.1:{port}/v2/",
                                     dest + "/"], work, watch=dest)
        received = int(re.search(r"Total bytes received: ([\d,]+)", out).group(1).replace(",", ""))
        return wall, extra, received, taken(work) - before

    written = written_bytes(doc2, doc1)
    line("game", total, "bytes")
    line("update: bytes of files written", written, "bytes")

    modes = clone_modes(args)
    by_mode = {mode: [] for mode in modes}
    for _ in range(args.runs):
        for mode in modes:
            by_mode[mode].append(update(loopback + "/updates", clones=mode[1]))
    runs = by_mode[modes[0]]
    ours = statistics.median(r[0] for r in runs)
    downloaded = runs[0][1]
    theirs_runs = [rsync(servers.rsync) for _ in range(args.runs)]
    theirs = statistics.median(r[0] for r in theirs_runs)
    line("update, loopback: rsync --fsync (median)", theirs, "s")
    line("update, rsync: blocks taken (median)", statistics.median(r[3] for r in theirs_runs), "bytes")
    for mode in modes:
        wall = statistics.median(r[0] for r in by_mode[mode])
        line(f"update, loopback: launcher{mode[0]} (median)", wall, "s")
        line(f"update, loopback: launcher{mode[0]} / rsync (goal <= 1.0)", wall / theirs)
        line(f"update{mode[0]}: blocks taken (median)", statistics.median(r[4] for r in by_mode[mode]), "bytes")
    line("update: downloaded", downloaded, "bytes")
    line("update, rsync: bytes received", theirs_runs[0][2], "bytes")
    line("update: downloaded / rsync's bytes (goal < 1)", downloaded / theirs_runs[0][2])
    line("update: peak anonymous memory", max(anon) / 1024, "MiB")
    line("update: peak memory", max(r[2] for r in runs) / 1024, "MiB")
    line("update: peak extra disk", max(r[3] for r in runs), "bytes")
    line("update: peak extra disk / (written + 1 % of game) (goal <= 1)",
         max(r[3] for r in runs) / (written + total / 100))
    line("update, rsync: peak extra disk", max(r[1] for r in theirs_runs), "bytes")
    # From a cold cache (the installed build's pages dropped): what the update reads from files
    # and from the disk, against the files it changes, the documents and 1 % of the game.
    changed = changed_bytes(doc2, doc1)
    documents = os.path.getsize(os.path.join(work, "v1.signed")) + os.path.getsize(os.path.join(work, "v2.signed"))
    bound = changed + documents + total / 100
    line("update: bytes of the files of v1 that v2 changes", changed, "bytes")
    for mode in modes:
        cold_wall, io = update(loopback + "/updates", cold=True, clones=mode[1])
        line(f"update, cold cache{mode[0]}: launcher", cold_wall, "s")
        line(f"update, cold cache{mode[0]}: bytes read from the disk (read_bytes)", io["read_bytes"], "bytes")
        line(f"update, cold cache{mode[0]}: bytes read through read calls (rchar)", io["rchar"], "bytes")
        line(f"update, cold cache{mode[0]}: read_bytes / (changed + documents + 1 % of game) (goal <= 1)",
             io["read_bytes"] / bound)
    if args.update_only:
        return

    # One after the other, so that both meet the disk in the same state.
    link_runs = []
    for _ in range(args.runs):
        link_runs.append((update(linked + "/updates"), rsync(servers.rsync_link)[0]))
    link_wall = statistics.median(ours[0] for ours, _ in link_runs)
    link_got, link_rss = link_runs[0][0][1], max(ours[2] for ours, _ in link_runs)
    link_rsync = statistics.median(theirs for _, theirs in link_runs)
    alone = (link_got + os.path.getsize(signed)) / rate
    line(f"update, link {args.mbit:g} Mbit/s {args.rtt_ms:g} ms: launcher (median)", link_wall, "s")
    line("update, link: rsync --fsync (median)", link_rsync, "s")
    line("update, link: the bytes alone", alone, "s")
    line("update, link: launcher / max(bytes alone, loopback update) (goal <= 1.1)",
         link_wall / max(alone, ours))
    line("update, link: launcher / rsync (goal < 1)", link_wall / link_rsync)
    line("update, link: peak memory", link_rss / 1024, "MiB")

    shutil.rmtree(data, ignore_errors=True)
    fresh_wall, _, fresh_rss, _ = launcher.apply(data, loopback + "/updates")
    fresh_rsync = rsync(servers.rsync, fresh=True)[0]
    line("fresh install, loopback: launcher", fresh_wall, "s")
    line("fresh install, loopback: rsync --fsync", fresh_rsync, "s")
    line("fresh install, loopback: launcher / rsync", fresh_wall / fresh_rsync)
    line("fresh install: peak memory", fresh_rss / 1024, "MiB")
    shutil.rmtree(dest, ignore_errors=True)
    shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
