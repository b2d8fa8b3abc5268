#!/usr/bin/env python3
"""A game of 100 GB: the time and peak memory of what the launcher and the publisher's tool do
with its release document of 400,000 chunks.

Generates two versions of a release document of that shape (files of 256 KiB chunks on average
in objects of 8 chunks; the second version changes one chunk in ten), signs the second with a
fresh key and serves it over HTTP on 127.0.0.1. The game files themselves are sparse: the
figures are about the document and the plan, not about moving 100 GB. Measures with
/usr/bin/time -v:

- check: `voskelin-ctl check` (voskelin-test-ctl: the same operation over a given data folder
  and release server) fetches the signed document, checks its signature and validates it;
- plan: `voskelin-ctl apply` against an installed copy of the first version (state, stored
  document, sparse files): it reads both documents, indexes the installed copy's chunks of the
  largest file, plans the update of that file, finds the sparse file's chunks wrong, plans it
  again as downloads and stops at the first one (the server holds no objects), so its peak is
  that of reading and planning;
- validate: `voskelin-release validate` of the unsigned document;
- catalog: `voskelin-release catalog` over a real folder of sparse files of the same total size;
  with --real-folder, over a folder of about --chunks chunks whose first 4 GiB are distinct
  random bytes (see real_folder; it needs about 9 GB of disk under --work).

    large_release.py --build BUILD_DIR [--chunks 400000] [--gib 100] [--work /tmp/voskelin-large]
                     [--real-folder]

BUILD_DIR is a build with the tests (for voskelin-test-ctl), e.g. build/test.
"""
import argparse
import hashlib
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
from install_bench import free_port  # noqa: E402

MiB = 1 << 20




def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def shape(chunks, gib, files):
    """Chunk sizes per file: the first file holds two fifths of the chunks, the rest share them."""
    rng = random.Random(1)
    average = int(gib * (1 << 30)) // chunks
    big = chunks * 2 // 5
    counts = [big] + [(chunks - big) // (files - 1)] * (files - 1)
    counts[-1] += chunks - sum(counts)
    return [[min(MiB, max(1, average + rng.randint(-average // 2, average // 2))) for _ in range(n)]
            for n in counts]


def document(version, sizes, changed_every):
    """A release document for linux/stable; every `changed_every`-th chunk differs by version."""
    files = []
    index = 0
    for number, chunk_sizes in enumerate(sizes):
        chunks = []
        for size in chunk_sizes:
            tag = f"{version}:{index}" if changed_every and index % changed_every == 0 else str(index)
            chunks.append({"size": size, "hash": digest(tag)})
            index += 1
        objects = []
        for start in range(0, len(chunks), 8):
            run = chunks[start:start + 8]
            objects.append({"size": sum(c["size"] for c in run), "hash": digest("o" + "".join(c["hash"] for c in run))})
        path = "voskelin.x86_64" if number == 0 else f"data/pack{number:04}.pak"
        files.append({"path": path, "hash": digest(f"{version}:file{number}"), "chunks": chunks,
                      "objects": objects, "size": sum(chunk_sizes)})
    return {"platform": "linux", "channel": "stable", "version": version, "title": "Большое обновление",
            "notes": "", "files": files}


def write_json(path, value):
    with open(path, "w") as out:
        json.dump(value, out, ensure_ascii=False, separators=(",", ":"))


def sparse_files(folder, doc):
    for asset in doc["files"]:
        path = os.path.join(folder, asset["path"])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.truncate(asset["size"])


def real_folder(folder, chunks):
    """A game folder that cuts into about `chunks` chunks: 16 files of 256 MiB of distinct random
    bytes (about 850 chunks each, so every reading thread of a large machine holds a large file
    at once and every object is written), then sparse files of 1 GiB for the rest (their zeros
    cut into 1,024 chunks of 1 MiB each, written as one object). Random chunks average about
    300 KiB: 400,000 of them would take some 120 GB of disk, twice with the objects."""
    stream = subprocess.Popen(["openssl", "enc", "-aes-128-ctr", "-pass", "pass:voskelin", "-nosalt",
                               "-pbkdf2", "-in", "/dev/zero"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    try:
        os.makedirs(os.path.join(folder, "data"))
        for number in range(16):
            path = os.path.join(folder, "voskelin.x86_64" if number == 0 else f"data/pack{number:02}.pak")
            with open(path, "wb") as out:
                for _ in range(256):
                    out.write(stream.stdout.read(MiB))
    finally:
        stream.kill()
        stream.wait()
    for number in range(max(0, chunks - 16 * 256 * MiB // 310_000) // 1024):
        with open(os.path.join(folder, "data", f"zeros{number:03}.pak"), "wb") as out:
            out.truncate(1 << 30)


def measure(argv, env=None, expect=0):
    """Wall seconds and peak resident MiB of one run."""
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-v"] + argv, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    if expect is not None and proc.returncode != expect:
        sys.exit(f"{argv[0]} ended with {proc.returncode}:\n{proc.stderr[-2000:]}")
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", proc.stderr).group(1))
    return seconds, rss / 1024, proc.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--chunks", type=int, default=400_000)
    parser.add_argument("--gib", type=float, default=100)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--work", default="/tmp/voskelin-large")
    parser.add_argument("--real-folder", action="store_true")
    args = parser.parse_args()
    ctl = os.path.join(args.build, "tests", "voskelin-test-ctl")
    tool = os.path.join(args.build, "src", "tools", "voskelin-release")
    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    sizes = shape(args.chunks, args.gib, args.files)
    old = document("1.0.0", sizes, 0)
    new = document("1.1.0", sizes, 10)
    write_json(os.path.join(work, "new.json"), new)
    total = sum(sum(s) for s in sizes)
    doc_bytes = os.path.getsize(os.path.join(work, "new.json"))

    key = subprocess.run([tool, "keygen", "--out", os.path.join(work, "key")], check=True,
                         capture_output=True, text=True).stdout.strip()
    pub = os.path.join(work, "pub", "updates")
    os.makedirs(os.path.join(pub, "objects"))
    subprocess.run([tool, "sign", "--key", os.path.join(work, "key"), os.path.join(work, "new.json"),
                    os.path.join(pub, "stable-linux.signed")], check=True)

    # The installed copies: the first version as the previous build, its files sparse, whose
    # chunks the install takes from its stored document; the current build's folder is empty
    # (chunking 100 GB of sparse files would only find one chunk of zeros again and again).
    channel = os.path.join(work, "data", "games", "stable")
    os.makedirs(os.path.join(channel, "1.0.1"))
    write_json(os.path.join(channel, "0.9.0.json"), old)
    old["version"] = "1.0.1"
    write_json(os.path.join(channel, "1.0.1.json"), old)
    sparse_files(os.path.join(channel, "0.9.0"), old)
    with open(os.path.join(channel, "state.json"), "w") as out:
        out.write('{"current":"1.0.1","previous":"0.9.0","newest":"1.0.1"}')
    del old

    port = free_port()
    server = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port),
                               "--directory", os.path.join(work, "pub")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        base = f"http://127.0.0.1:{port}/updates"
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        data = os.path.join(work, "data")
        env = dict(os.environ, VOSKELIN_TEST_AVAILABLE=str(4 * total))
        rows = []
        rows.append(("check", *measure([ctl, data, base, key, "check", "stable"], env)[:2]))
        plan = measure([ctl, data, base, key, "apply", "stable"], env, expect=None)
        if "Ошибка загрузки" not in plan[2] and "404" not in plan[2]:
            sys.exit("apply did not stop at its first download:\n" + plan[2][-2000:])
        rows.append(("plan (apply to its first download)", *plan[:2]))
        rows.append(("validate", *measure([tool, "validate", "--platform", "linux", "--channel", "stable",
                                           os.path.join(work, "new.json")])[:2]))
    finally:
        server.terminate()
        server.wait()

    game = os.path.join(work, "game")
    if args.real_folder:
        real_folder(game, args.chunks)
        name = "catalog (4 GiB of random bytes and sparse files)"
    else:
        # The catalog of a real folder of the same size: sparse files, 100 files of the total.
        os.makedirs(os.path.join(game, "data"))
        per_file = total // 100
        for number in range(100):
            path = os.path.join(game, "voskelin.x86_64" if number == 0 else f"data/pack{number:03}.pak")
            with open(path, "wb") as out:
                out.write(random.Random(number).randbytes(MiB))
                out.truncate(per_file)
        name = "catalog (100 sparse files)"
    rows.append((name, *measure([tool, "catalog", "--platform", "linux", "--channel",
                                                          "stable", "--version", "1.0.0", game,
                                                          os.path.join(work, "catalog")])[:2]))
    shutil.rmtree(work, ignore_errors=True)

    print(f"{args.chunks:,} chunks, {total / 1e9:.1f} GB, {args.files} files; document {doc_bytes / MiB:.1f} MiB")
    print("| Operation | Time (s) | Peak RSS (MiB) |")
    print("|---|---|---|")
    for name, seconds, rss in rows:
        print(f"| {name} | {seconds:.2f} | {rss:.0f} |")


if __name__ == "__main__":
    main()
