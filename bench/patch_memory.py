#!/usr/bin/env python3
"""The launcher's memory while it applies a patch to one large file.

Makes a game of one file of --size-mib (2046 by default: just under 2 GiB, the most that zstd's
window reaches across) and its next version with 1.6 % of the
file overwritten in scattered 64 KiB pieces (make_game.py's edits), publishes both (the next one
with a patch from the first) and serves them with nginx on 127.0.0.1; installs the first with
`voskelin-test-ctl apply`, then updates to the next and prints what the update downloaded, the
size of the patch, its time, and its peak resident and peak anonymous memory (sampled every
10 ms: the reference and the result are mapped files, which count in the resident memory only).

    patch_memory.py --build build/bench [--work /tmp/voskelin-patch-memory] [--size-mib 2046]
"""
import argparse
import os
import random
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import make_game  # noqa: E402
from install_bench import run  # noqa: E402
from link_bench import Launcher, Servers, publish  # noqa: E402

MiB = 1 << 20


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="a build with the tests (voskelin-test-ctl)")
    parser.add_argument("--work", default="/tmp/voskelin-patch-memory")
    parser.add_argument("--size-mib", type=int, default=2046)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    release = os.path.join(args.build, "src", "tools", "voskelin-release")
    key = os.path.join(work, "release.key")
    key_hex = run([release, "keygen", "--out", key], stdout=subprocess.PIPE).stdout.decode().strip()
    v1, v2, pub = (os.path.join(work, name) for name in ("v1", "v2", "pub"))
    size = args.size_mib * MiB
    make_game.write_random(os.path.join(v1, "voskelin.x86_64"), 1, MiB)
    make_game.write_random(os.path.join(v1, "data/world.pak"), 2, size)
    os.makedirs(os.path.join(v2, "data"))
    os.link(os.path.join(v1, "voskelin.x86_64"), os.path.join(v2, "voskelin.x86_64"))
    rng = random.Random(3)
    edits = [(rng.randrange(0, size - 64 * 1024), "write", 64 * 1024) for _ in range(size * 16 // 1000 // (64 * 1024))]
    make_game.edited_copy(os.path.join(v1, "data/world.pak"), os.path.join(v2, "data/world.pak"), edits, rng)
    signed = os.path.join(pub, "stable-linux.signed")
    publish(release, key, v1, pub, "1.0.0")
    shutil.copy(signed, os.path.join(work, "v1.signed"))
    doc2 = publish(release, key, v2, pub, "1.1.0", previous=[v1])
    patches = [p for a in doc2["files"] for p in a.get("patches", [])]
    shutil.copy(signed, os.path.join(work, "v2.signed"))
    shutil.copy(os.path.join(work, "v1.signed"), signed)
    servers = Servers(work, {"updates": pub}, {}, 100, 50)
    try:
        launcher = Launcher(args.build, work, key_hex)
        base = f"http://127.0.0.1:{servers.http}/updates"
        data = os.path.join(work, "data")
        launcher.apply(data, base)
        shutil.copy(os.path.join(work, "v2.signed"), signed)
        anon = []
        wall, downloaded, rss, _ = launcher.apply(data, base, anon=anon)
        rows = [("file", size, "bytes"), ("patch", sum(p["size"] for p in patches), "bytes"),
                ("update: downloaded", downloaded, "bytes"), ("update, loopback", wall, "s"),
                ("update: peak resident memory", rss / 1024, "MiB"),
                ("update: peak anonymous memory (goal <= 96)", anon[0] / 1024, "MiB")]
        for name, value, unit in rows:
            print(f"{name:58} {value:10.3f} {unit}" if isinstance(value, float) else f"{name:58} {value:>10} {unit}",
                  flush=True)
    finally:
        servers.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
