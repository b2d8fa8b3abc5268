#!/usr/bin/env python3
"""Installs from servers that limit: nginx on 127.0.0.1 as a CDN with limits would serve.

Publishes a game with voskelin-release (2 paks of 20 MB and 300 files of 30 KB, about 49 MB in
303 requests) and a next version with 8 places of each pak changed, serves the folder from one
nginx on four ports, and measures `voskelin-test-ctl apply` (the median of --runs):

- plain: no limit;
- two: `limit_conn 2` (two requests at once per client, the others refused with 503 and no
  Retry-After), with the 503s nginx logged;
- two at 4 MB/s: the same and `limit_rate 4m` per connection, beside the floor of two
  connections at that rate;
- no ranges: `max_ranges 0` (every range answered with the whole object), for the update: its
  downloaded and wasted bytes beside the update from the plain server.

    limited_bench.py --build build/test [--runs 3] [--work /tmp/voskelin-limited-bench]
"""
import argparse
import json
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_game  # noqa: E402

MiB = 1 << 20
LIMITS = {
    "plain": "",
    "two": "    limit_conn all 2;\n",
    "two at 4 MB/s": "    limit_conn all 2;\n    limit_rate 4m;\n",
    "no ranges": "    max_ranges 0;\n",
}


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def game(folder, seed, changed=False):
    make_game.write_random(os.path.join(folder, "voskelin.x86_64"), seed, MiB)
    for i in range(2):
        path = os.path.join(folder, f"data/pack{i}.pak")
        make_game.write_random(path, seed + 1 + i, 20_000_000)
        if changed:
            with open(path, "r+b") as f:
                for k in range(8):
                    f.seek(1_000_000 + k * 2_300_000)
                    f.write(os.urandom(3000))
    for i in range(300):
        make_game.write_random(os.path.join(folder, f"data/ui/asset{i:03d}.bin"), seed + 100 + i, 30_000)


class Nginx:
    def __init__(self, work, root):
        prefix = os.path.join(work, "nginx")
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        self.ports = {name: free_port() for name in LIMITS}
        self.logs = {name: os.path.join(prefix, "logs", f"{n}.log") for n, name in enumerate(LIMITS)}
        user = f"user {pwd.getpwuid(os.getuid()).pw_name};\n" if os.getuid() == 0 else ""
        temp = "".join(f"  {kind}_temp_path {prefix}/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        servers = "".join(f"  server {{\n    listen 127.0.0.1:{self.ports[name]};\n"
                          f"    access_log {self.logs[name]} status;\n{limit}"
                          f"    location /updates/ {{ alias {root}/; }}\n  }}\n" for name, limit in LIMITS.items())
        conf = (f"{user}worker_processes 2;\nerror_log {prefix}/logs/error.log crit;\npid {prefix}/nginx.pid;\n"
                f"events {{ worker_connections 256; }}\nhttp {{\n  sendfile on;\n{temp}"
                f"  log_format status '$status';\n  limit_conn_zone $binary_remote_addr zone=all:1m;\n"
                f"{servers}}}\n")
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-p", prefix, "-c", os.path.join(prefix, "nginx.conf"),
                                      "-g", "daemon off;"])
        for port in self.ports.values():
            for _ in range(1000):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                    break
                except OSError:
                    time.sleep(0.01)

    def statuses(self, name):
        with open(self.logs[name]) as f:
            return [line.strip() for line in f if line.strip()]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="a build with the tests (voskelin-test-ctl)")
    parser.add_argument("--work", default="/tmp/voskelin-limited-bench")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    release = os.path.join(os.path.abspath(args.build), "src", "tools", "voskelin-release")
    ctl = os.path.join(os.path.abspath(args.build), "tests", "voskelin-test-ctl")
    key = os.path.join(work, "release.key")
    key_hex = run([release, "keygen", "--out", key], stdout=subprocess.PIPE).stdout.decode().strip()
    env = dict(os.environ)
    for name in ("VOSKELIN_LAUNCHER_CHILD", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    pub = os.path.join(work, "pub")

    def publish(version, changed):
        folder = os.path.join(work, version)
        game(folder, 70_000, changed)
        run([release, "publish", "--key", key, "--platform", "linux", "--channel", "stable", "--version", version,
             folder, pub], stdout=subprocess.DEVNULL)

    def apply(name, data):
        start = time.monotonic()
        out = run([ctl, data, f"http://127.0.0.1:{nginx.ports[name]}/updates", key_hex, "apply", "stable"], env=env,
                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        return time.monotonic() - start, json.loads(out)

    publish("1.0.0", False)
    nginx = Nginx(work, pub)
    data = os.path.join(work, "data")
    try:
        total = 0
        for name in ("plain", "two", "two at 4 MB/s"):
            times, refused, requests = [], [], []
            for _ in range(args.runs):
                shutil.rmtree(data, ignore_errors=True)
                before = len(nginx.statuses(name))
                wall, reply = apply(name, data)
                times.append(wall)
                total = reply["downloaded"]
                seen = nginx.statuses(name)[before:]
                refused.append(seen.count("503"))
                requests.append(len(seen) - seen.count("503"))
            line = (f"{name}: {total / 1e6:.1f} MB in {max(requests)} requests, {statistics.median(times):.3f} s "
                    f"(median of {args.runs}), 503s {min(refused)} to {max(refused)}")
            if name == "two at 4 MB/s":
                line += f"; floor of two connections at 4 MiB/s {total / (2 * 4 * MiB):.3f} s"
            print(line, flush=True)

        # The update from the first version, each run from the same installed copy.
        shutil.rmtree(data, ignore_errors=True)
        apply("plain", data)
        installed = os.path.join(work, "data.v1")
        run(["cp", "-al", data, installed])
        publish("1.1.0", True)
        for name in ("plain", "no ranges"):
            times, replies = [], []
            for _ in range(args.runs):
                shutil.rmtree(data)
                run(["cp", "-al", installed, data])
                wall, reply = apply(name, data)
                times.append(wall)
                replies.append(reply)
            print(f"update, {name}: downloaded {replies[-1]['downloaded']:,} bytes, wasted "
                  f"{replies[-1].get('wasted', 0):,}, {statistics.median(times):.3f} s (median of {args.runs})",
                  flush=True)
    finally:
        nginx.stop()


if __name__ == "__main__":
    main()
