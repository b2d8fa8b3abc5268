#!/usr/bin/env python3
"""Install benchmark: voskelin-ctl apply against a release served by nginx on 127.0.0.1.

Builds voskelin-ctl and voskelin-release with a release URL on a local port and a fresh key,
makes a synthetic game (make_game.py) and its second version, publishes them, and measures:

- fresh install: wall time of `voskelin-ctl apply` against the floor of fetching the same
  objects with one curl process to disk, flushing every file, and one SHA-256 pass over them;
- update: the bytes downloaded against the size of the new version's chunks that the old copy
  lacks, and the wall time against the fresh install;
- peak resident memory of `voskelin-ctl apply`, for this game and for a larger one;
- Ctrl-C during an install ends it with the pause text, and the next apply resumes it.

    install_bench.py [--size-gib 2] [--large-gib 8] [--work /tmp/voskelin-bench]
"""
import argparse
import hashlib
import json
import os
import pwd
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
MiB = 1 << 20


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build(work, port, key_hex):
    out = os.path.join(work, "build")
    run(["cmake", "-S", REPO, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DVOSKELIN_TESTS=OFF",
         "-DVOSKELIN_BENCH=OFF", f"-DVOSKELIN_RELEASE_URL=http://127.0.0.1:{port}/updates",
         f"-DVOSKELIN_RELEASE_KEY={key_hex}"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", out, "-j8", "--target", "voskelin-ctl", "voskelin-release"], stdout=subprocess.DEVNULL)
    return os.path.join(out, "src", "tools")


class Nginx:
    def __init__(self, work, root, port):
        prefix = os.path.join(work, "nginx")
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        user = f"user {pwd.getpwuid(os.getuid()).pw_name};\n" if os.getuid() == 0 else ""
        temp = "".join(f"  {kind}_temp_path {prefix}/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = (f"{user}worker_processes 2;\nerror_log {prefix}/logs/error.log;\npid {prefix}/nginx.pid;\n"
                f"events {{ worker_connections 256; }}\nhttp {{\n  access_log off;\n  sendfile on;\n{temp}"
                f"  server {{\n    listen 127.0.0.1:{port};\n    location /updates/ {{ alias {root}/; }}\n  }}\n}}\n")
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-p", prefix, "-c", os.path.join(prefix, "nginx.conf"),
                                      "-g", "daemon off;"])
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                return
            except OSError:
                time.sleep(0.01)
        raise RuntimeError("nginx did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()


def measured(argv, env=None, interrupt_after=None):
    """Runs argv; returns (wall seconds, peak RSS in KiB, exit status, stdout, stderr)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if interrupt_after is not None:
        time.sleep(interrupt_after)
        proc.send_signal(signal.SIGINT)
    out, err = proc.communicate()
    wall = time.monotonic() - start
    # ru_maxrss of the children waited for so far: the largest of them, and this one is the
    # largest (it is the only one of its size).
    rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return wall, rss, proc.returncode, out.decode(), err.decode()


def peak_rss(argv, env):
    """Peak RSS of one run through GNU time, which reports it for that process alone."""
    wall, _, status, out, err = measured(["/usr/bin/time", "-f", "RSS %M"] + argv, env)
    rss = int([line for line in err.splitlines() if line.startswith("RSS ")][-1].split()[1])
    return wall, rss, status, out, err


def objects_of(document):
    return [(asset["path"], i, obj["hash"]) for asset in document["files"] for i, obj in enumerate(asset["objects"])]


def floor(work, base, document):
    """curl every object of the release to disk, fsync each file, one SHA-256 pass."""
    target = os.path.join(work, "floor")
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    listing = os.path.join(work, "curl.list")
    files = []
    with open(listing, "w") as f:
        for n, (_, _, digest) in enumerate(objects_of(document)):
            path = os.path.join(target, f"{n:06d}")
            files.append(path)
            f.write(f'url = "{base}/objects/{digest}"\noutput = "{path}"\n')
    start = time.monotonic()
    run(["curl", "-s", "-f", "-K", listing])
    for path in files:
        fd = os.open(path, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
    for path in files:
        h = hashlib.sha256()
        with open(path, "rb") as f:
            while block := f.read(MiB):
                h.update(block)
    wall = time.monotonic() - start
    shutil.rmtree(target)
    return wall


def missing_bytes(new, old):
    have = {}
    for asset in old["files"]:
        have[asset["path"]] = {c["hash"] for c in asset["chunks"]}
    return sum(c["size"] for asset in new["files"] for c in asset["chunks"]
               if c["hash"] not in have.get(asset["path"], set()))


def publish(tools, key, game, pub, version):
    out = run([os.path.join(tools, "voskelin-release"), "publish", "--key", key, "--platform", "linux",
               "--channel", "stable", "--version", version, "--json", game, pub], stdout=subprocess.PIPE)
    return json.loads(out.stdout)


def changed_bytes(log):
    """The bytes that make_game.py says it changed or added in the second version."""
    for line in open(log):
        if line.startswith("v2:"):
            return int(line.split()[2])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-gib", type=float, default=2.0)
    parser.add_argument("--large-gib", type=float, default=8.0)
    parser.add_argument("--work", default="/tmp/voskelin-bench")
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    port = free_port()

    tools = build(work, port, "00" * 32)
    key = os.path.join(work, "release.key")
    key_hex = run([os.path.join(tools, "voskelin-release"), "keygen", "--out", key],
                  stdout=subprocess.PIPE).stdout.decode().strip()
    tools = build(work, port, key_hex)
    ctl = os.path.join(tools, "voskelin-ctl")

    pub = os.path.join(work, "pub")
    os.makedirs(pub)
    with open(os.path.join(work, "v2.log"), "w") as log:
        run([sys.executable, os.path.join(HERE, "make_game.py"), "--size-gib", str(args.size_gib),
             os.path.join(work, "v1"), os.path.join(work, "v2")], stdout=log)
    v1 = publish(tools, key, os.path.join(work, "v1"), pub, "1.0.0")
    total = sum(a["size"] for a in v1["files"])
    nginx = Nginx(work, pub, port)
    base = f"http://127.0.0.1:{port}/updates"
    xdg = os.path.join(work, "xdg")
    env = dict(os.environ, XDG_DATA_HOME=xdg)
    env.pop("VOSKELIN_LAUNCHER_CHILD", None)
    report = {}
    try:
        floors, installs, rss = [], [], []
        for _ in range(args.repeat):
            floors.append(floor(work, base, v1))
            shutil.rmtree(xdg, ignore_errors=True)
            wall, peak, status, out, err = peak_rss([ctl, "apply", "stable"], env)
            assert status == 0, err[-2000:]
            assert json.loads(out)["downloaded"] == total
            installs.append(wall)
            rss.append(peak)
        report["game bytes"] = total
        report["floor s"] = min(floors)
        report["fresh install s"] = min(installs)
        report["fresh install / floor"] = min(installs) / min(floors)
        report["fresh install peak RSS MiB"] = max(rss) / 1024
        # "check" reads and parses the same signed document without installing: what the
        # document alone costs.
        _, check_rss, status, _, err = peak_rss([ctl, "check", "stable"], env)
        assert status == 0, err[-2000:]
        report["check peak RSS MiB"] = check_rss / 1024
        report["fresh install - check RSS MiB"] = (max(rss) - check_rss) / 1024

        v2 = publish(tools, key, os.path.join(work, "v2"), pub, "1.1.0")
        expected = missing_bytes(v2, v1)
        # Each update starts from the same installed first version: a copy of the data folder
        # made of hard links (an install only ever replaces files whole, never changes them).
        installed = os.path.join(work, "xdg.v1")
        shutil.rmtree(installed, ignore_errors=True)
        run(["cp", "-al", xdg, installed])
        updates, update_rss = [], []
        for _ in range(args.repeat):
            shutil.rmtree(xdg)
            run(["cp", "-al", installed, xdg])
            wall, peak, status, out, err = peak_rss([ctl, "apply", "stable"], env)
            assert status == 0, err[-2000:]
            got = json.loads(out)["downloaded"]
            assert got == expected, (got, expected)
            updates.append(wall)
            update_rss.append(peak)
        shutil.rmtree(installed)
        report["update downloaded bytes"] = got
        report["update missing chunk bytes"] = expected
        report["update downloaded / missing"] = got / expected
        report["update changed bytes / total"] = changed_bytes(os.path.join(work, "v2.log")) / total
        report["update downloaded / total"] = got / sum(a["size"] for a in v2["files"])
        report["update s"] = min(updates)
        report["update / fresh install"] = min(updates) / min(installs)
        report["update peak RSS MiB"] = max(update_rss) / 1024

        # Ctrl-C pauses the real voskelin-ctl; the next apply resumes.
        shutil.rmtree(xdg, ignore_errors=True)
        wall, _, status, out, err = measured([ctl, "apply", "stable"], env, interrupt_after=1.0)
        last = err.strip().splitlines()[-1]
        report["ctrl-c status"] = status
        report["ctrl-c last line"] = last
        wall, _, status, out, err = measured([ctl, "apply", "stable"], env)
        assert status == 0, err[-2000:]
        report["resumed downloaded / total"] = json.loads(out)["downloaded"] / total

        # A larger game: only the peak memory of its fresh install is of interest.
        for folder in ("v1", "v2", "xdg"):
            shutil.rmtree(os.path.join(work, folder), ignore_errors=True)
        shutil.rmtree(pub)
        os.makedirs(pub)
        # Each byte of the game is on disk three times at most (game, objects, install).
        free_gib = shutil.disk_usage(work).free / (1 << 30)
        large_gib = min(args.large_gib, (free_gib - 4) / 3)
        run([sys.executable, os.path.join(HERE, "make_game.py"), "--size-gib", str(large_gib),
             os.path.join(work, "v1")], stdout=subprocess.DEVNULL)
        large = publish(tools, key, os.path.join(work, "v1"), pub, "1.0.0")
        shutil.rmtree(os.path.join(work, "v1"))
        large_total = sum(a["size"] for a in large["files"])
        wall, peak, status, out, err = peak_rss([ctl, "apply", "stable"], env)
        assert status == 0, err[-2000:]
        report["large game bytes"] = large_total
        report["large fresh install s"] = wall
        report["large fresh install peak RSS MiB"] = peak / 1024
        _, check_rss, status, _, err = peak_rss([ctl, "check", "stable"], env)
        assert status == 0, err[-2000:]
        report["large check peak RSS MiB"] = check_rss / 1024
        report["large fresh install - check RSS MiB"] = (peak - check_rss) / 1024
        report["large RSS / small RSS"] = peak / max(rss)
    finally:
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)
    for key_name, value in report.items():
        print(f"{key_name:36} {value:.3f}" if isinstance(value, float) else f"{key_name:36} {value}")


if __name__ == "__main__":
    main()
