#!/usr/bin/env python3
"""HTTPS with HTTP/2 beside plain HTTP: fresh installs from nginx on 127.0.0.1.

Publishes two games with voskelin-release (3 paks of 50 MB and 300 files of 30 KB, about 160 MB;
2,000 small files of 1 to 64 KiB, about 67 MB), serves each folder with one nginx over plain
HTTP and over HTTPS with HTTP/2 (a certificate from a certificate authority made here, which the
test build of the launcher trusts through VOSKELIN_TEST_CA), and measures `voskelin-test-ctl
apply` into an empty data folder: the median wall time of --runs for each, and over HTTPS the
number of connections nginx saw (its log's $connection) beside the number of requests.

    https_bench.py --build build/test [--runs 5] [--work /tmp/voskelin-https-bench]
"""
import argparse
import json
import os
import pwd
import random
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


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def game(folder, paks, files, low, high, seed):
    rng = random.Random(seed)
    make_game.write_random(os.path.join(folder, "voskelin.x86_64"), seed, MiB)
    for i, size in enumerate(paks):
        make_game.write_random(os.path.join(folder, f"data/pack{i}.pak"), seed + 1 + i, size)
    for i in range(files):
        make_game.write_random(os.path.join(folder, f"data/ui/{i // 100:02d}/asset{i:04d}.bin"), seed + 100 + i,
                               rng.randint(low, high))


def authority(work):
    """A certificate authority and a server certificate for 127.0.0.1 that it signed."""
    ca, key = os.path.join(work, "ca.pem"), os.path.join(work, "ca.key")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-days", "2", "-subj", "/CN=bench authority", "-keyout", key, "-out", ca,
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"], **quiet)
    csr = os.path.join(work, "server.csr")
    run(["openssl", "req", *ec, "-subj", "/CN=127.0.0.1", "-keyout", os.path.join(work, "server.key"), "-out", csr],
        **quiet)
    ext = os.path.join(work, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", key, "-CAcreateserial", "-days", "2",
         "-extfile", ext, "-out", os.path.join(work, "server.pem")], **quiet)
    return ca


class Nginx:
    def __init__(self, work, roots):
        prefix = os.path.join(work, "nginx")
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        self.http, self.https = free_port(), free_port()
        self.log = os.path.join(prefix, "logs", "access.log")
        user = f"user {pwd.getpwuid(os.getuid()).pw_name};\n" if os.getuid() == 0 else ""
        temp = "".join(f"  {kind}_temp_path {prefix}/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        locations = "".join(f"    location /{name}/ {{ alias {root}/; }}\n" for name, root in roots.items())
        conf = (f"{user}worker_processes 2;\nerror_log {prefix}/logs/error.log;\npid {prefix}/nginx.pid;\n"
                f"events {{ worker_connections 256; }}\nhttp {{\n  sendfile on;\n{temp}"
                f"  log_format connections '$connection $request_uri';\n"
                f"  server {{\n    listen 127.0.0.1:{self.http};\n    access_log off;\n{locations}  }}\n"
                f"  server {{\n    listen 127.0.0.1:{self.https} ssl http2;\n"
                f"    access_log {self.log} connections;\n"
                f"    ssl_certificate {work}/server.pem;\n    ssl_certificate_key {work}/server.key;\n"
                f"{locations}  }}\n}}\n")
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-p", prefix, "-c", os.path.join(prefix, "nginx.conf"),
                                      "-g", "daemon off;"])
        for port in (self.http, self.https):
            for _ in range(1000):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                    break
                except OSError:
                    time.sleep(0.01)

    def logged(self):
        with open(self.log) as f:
            return [line.split(" ", 1)[0] for line in f if line.strip()]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="a build with the tests (voskelin-test-ctl)")
    parser.add_argument("--work", default="/tmp/voskelin-https-bench")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    release = os.path.join(args.build, "src", "tools", "voskelin-release")
    ctl = os.path.join(args.build, "tests", "voskelin-test-ctl")
    key = os.path.join(work, "release.key")
    key_hex = run([release, "keygen", "--out", key], stdout=subprocess.PIPE).stdout.decode().strip()
    env = dict(os.environ, VOSKELIN_TEST_CA=authority(work))
    for name in ("VOSKELIN_LAUNCHER_CHILD", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)

    games = {"mid": ([50_000_000] * 3, 300, 30_000, 30_000), "small": ([], 2000, 1024, 64 * 1024)}
    roots = {}
    for seed, (name, (paks, files, low, high)) in enumerate(games.items()):
        folder = os.path.join(work, name)
        game(folder, paks, files, low, high, seed=90_000 + seed * 10_000)
        roots[name] = os.path.join(work, "pub-" + name)
        run([release, "publish", "--key", key, "--platform", "linux", "--channel", "stable", "--version", "1.0.0",
             folder, roots[name]], stdout=subprocess.DEVNULL)
    nginx = Nginx(work, roots)
    try:
        for name in games:
            times = {"http": [], "https": []}
            connections, requests = [], []
            for _ in range(args.runs):
                for scheme, port in (("http", nginx.http), ("https", nginx.https)):
                    data = os.path.join(work, "data")
                    shutil.rmtree(data, ignore_errors=True)
                    os.sync()
                    before = len(nginx.logged()) if scheme == "https" else 0
                    start = time.monotonic()
                    out = run([ctl, data, f"{scheme}://127.0.0.1:{port}/{name}", key_hex, "apply", "stable"],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
                    times[scheme].append(time.monotonic() - start)
                    downloaded = json.loads(out)["downloaded"]
                    if scheme == "https":
                        seen = nginx.logged()[before:]
                        connections.append(len(set(seen)))
                        requests.append(len(seen))
            http, https = statistics.median(times["http"]), statistics.median(times["https"])
            print(f"{name}: {downloaded / 1e6:.1f} MB; http {http:.3f} s, https+h2 {https:.3f} s, "
                  f"ratio {https / http:.2f}; connections {max(connections)} (most of {args.runs} runs) "
                  f"for {max(requests)} requests")
    finally:
        nginx.stop()


if __name__ == "__main__":
    main()
