#!/usr/bin/env python3
"""Makes a synthetic game build and, optionally, its next version.

The first version has a few large incompressible files, some medium ones and a few thousand
small ones. The second one changes about 2 % of the bytes in scattered places, inserts bytes
that shift what follows, deletes a region, and adds and removes files; unchanged files are hard
links to the first version's.

    make_game.py --size-gib 2 OUT_V1 [OUT_V2]

With --shape paks the game is 4 paks of 256 to 640 MiB, 24 medium files and 2,000 small files
of 1 to 64 KiB (about 2.2 GB whatever --size-gib says), and its next version overwrites about
2 % of the paks' bytes in 20 places, inserts 100 KiB in 5 places, deletes 2 MiB, adds 3 files
and removes 2 small ones.

With --shape onepak the game is 1 GiB (3 paks of 224 to 352 MiB, 12 medium files and 1,000
small ones) and its next version changes one pak alone: 10 pieces of 512 KiB overwritten and
100 KiB inserted.
"""
import argparse
import os
import random
import subprocess

MiB = 1 << 20


def keystream(seed, size, out):
    """Writes `size` deterministic incompressible bytes to the open file `out`."""
    key = f"{seed:032x}"[-32:]
    proc = subprocess.Popen(
        ["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key, "-iv", "0" * 32, "-in", "/dev/zero"],
        stdout=subprocess.PIPE)
    left = size
    while left > 0:
        block = proc.stdout.read(min(left, 4 * MiB))
        out.write(block)
        left -= len(block)
    proc.kill()
    proc.wait()


def write_random(path, seed, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        if size >= MiB:
            keystream(seed, size, out)
        else:
            out.write(random.Random(seed).randbytes(size))


def layout(total):
    """Relative path -> (seed, size) of every file of a game of about `total` bytes."""
    files = {"voskelin.x86_64": (1, 48 * MiB)}
    small_count = 3000
    small = {f"data/ui/{i // 100:02d}/asset{i:04d}.bin": (10_000 + i, random.Random(i).randint(1_000, 120_000))
             for i in range(small_count)}
    small_bytes = sum(size for _, size in small.values())
    medium_count = 40
    medium = {f"data/sound/bank{i:02d}.snd": (20_000 + i, random.Random(-i).randint(4 * MiB, 12 * MiB))
              for i in range(medium_count)}
    medium_bytes = sum(size for _, size in medium.values())
    large_count = 4
    large_each = (total - small_bytes - medium_bytes - files["voskelin.x86_64"][1]) // large_count
    large = {f"data/pack{i}.pak": (30_000 + i, large_each) for i in range(large_count)}
    files.update(small)
    files.update(medium)
    files.update(large)
    return files


def edited_copy(source, target, edits, rng):
    """Copies `source` to `target` applying edits: (offset, "write"|"insert"|"delete", length)."""
    with open(source, "rb") as src, open(target, "wb") as out:
        position = 0
        for offset, kind, length in sorted(edits):
            if offset < position:
                continue
            while position < offset:
                block = src.read(min(offset - position, 4 * MiB))
                out.write(block)
                position += len(block)
            if kind == "write":
                out.write(rng.randbytes(length))
                src.seek(length, os.SEEK_CUR)
                position += length
            elif kind == "insert":
                out.write(rng.randbytes(length))
            elif kind == "delete":
                src.seek(length, os.SEEK_CUR)
                position += length
        while True:
            block = src.read(4 * MiB)
            if not block:
                break
            out.write(block)


def second_version(v1, v2, files):
    rng = random.Random(2)
    changed = 0
    for path, (seed, size) in sorted(files.items()):
        source = os.path.join(v1, path)
        target = os.path.join(v2, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if path.startswith("data/pack"):
            # About 1.6 % of the bytes overwritten in scattered 64 KiB pieces, three insertions,
            # and in the first pack a deleted region of 3 MiB.
            edits = [(rng.randrange(0, size - 64 * 1024), "write", 64 * 1024)
                     for _ in range(size * 16 // 1000 // (64 * 1024))]
            edits += [(rng.randrange(0, size), "insert", rng.randint(4_000, 20_000)) for _ in range(3)]
            if path.endswith("0.pak"):
                edits.append((size // 2, "delete", 3 * MiB))
            edited_copy(source, target, edits, rng)
            changed += sum(length for _, kind, length in edits if kind != "delete")
        elif path.startswith("data/sound/") and rng.random() < 0.15:
            edited_copy(source, target, [(rng.randrange(0, size - 32 * 1024), "write", 32 * 1024)], rng)
            changed += 32 * 1024
        elif path.startswith("data/ui/") and rng.random() < 0.02:
            write_random(target, seed + 1_000_000, size)
            changed += size
        elif path.startswith("data/ui/") and rng.random() < 0.01:
            continue  # removed
        elif path in ("data/sound/bank00.snd", "data/sound/bank01.snd"):
            continue  # removed
        else:
            os.link(source, target)
    for i in range(30):
        size = rng.randint(1_000, 120_000)
        write_random(os.path.join(v2, f"data/ui/new/asset{i:02d}.bin"), 40_000 + i, size)
        changed += size
    write_random(os.path.join(v2, "data/sound/bank_new.snd"), 50_000, 6 * MiB)
    changed += 6 * MiB
    return changed


def paks_layout():
    """The game of --shape paks."""
    files = {"voskelin.x86_64": (1, 32 * MiB)}
    for i, size in enumerate((256, 384, 512, 640)):
        files[f"data/pack{i}.pak"] = (30_000 + i, size * MiB)
    for i in range(24):
        files[f"data/sound/bank{i:02d}.snd"] = (20_000 + i, random.Random(-i).randint(4 * MiB, 16 * MiB))
    for i in range(2000):
        files[f"data/ui/{i // 100:02d}/asset{i:04d}.bin"] = (10_000 + i, random.Random(i).randint(1024, 64 * 1024))
    return files


def paks_second_version(v1, v2, files):
    rng = random.Random(2)
    paks = sorted(path for path in files if path.endswith(".pak"))
    pak_bytes = sum(files[path][1] for path in paks)
    # 20 places of about 2 % of the paks' bytes in all, 5 inserts and 1 deletion, spread over
    # the paks.
    edits = {path: [] for path in paks}
    piece = pak_bytes * 2 // 100 // 20
    for n in range(20):
        path = paks[n % len(paks)]
        edits[path].append((rng.randrange(0, files[path][1] - piece), "write", piece))
    for n in range(5):
        path = paks[(n + 1) % len(paks)]
        edits[path].append((rng.randrange(0, files[path][1]), "insert", 100 * 1024))
    edits[paks[2]].append((files[paks[2]][1] // 3, "delete", 2 * MiB))
    changed = 0
    removed = {"data/ui/00/asset0003.bin", "data/ui/07/asset0711.bin"}
    for path, (seed, size) in sorted(files.items()):
        source, target = os.path.join(v1, path), os.path.join(v2, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if path in edits:
            edited_copy(source, target, edits[path], rng)
            changed += sum(length for _, kind, length in edits[path] if kind != "delete")
        elif path not in removed:
            os.link(source, target)
    for i, size in enumerate((6 * MiB, 300 * 1024, 20 * 1024)):
        write_random(os.path.join(v2, f"data/new/added{i}.bin"), 60_000 + i, size)
        changed += size
    return changed


def onepak_layout():
    """The game of --shape onepak."""
    files = {"voskelin.x86_64": (1, 32 * MiB)}
    for i, size in enumerate((224, 288, 352)):
        files[f"data/pack{i}.pak"] = (30_000 + i, size * MiB)
    for i in range(12):
        files[f"data/sound/bank{i:02d}.snd"] = (20_000 + i, 8 * MiB)
    for i in range(1000):
        files[f"data/ui/{i // 100:02d}/asset{i:04d}.bin"] = (10_000 + i, random.Random(i).randint(1024, 64 * 1024))
    return files


def onepak_second_version(v1, v2, files):
    rng = random.Random(3)
    patched = "data/pack1.pak"
    size = files[patched][1]
    edits = [(rng.randrange(0, size - 512 * 1024), "write", 512 * 1024) for _ in range(10)]
    edits.append((rng.randrange(0, size), "insert", 100 * 1024))
    for path in sorted(files):
        source, target = os.path.join(v1, path), os.path.join(v2, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if path == patched:
            edited_copy(source, target, edits, rng)
        else:
            os.link(source, target)
    return sum(length for _, _, length in edits)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-gib", type=float, default=2.0)
    parser.add_argument("--shape", choices=("mixed", "paks", "onepak"), default="mixed")
    parser.add_argument("v1")
    parser.add_argument("v2", nargs="?")
    args = parser.parse_args()
    shapes = {"paks": (paks_layout, paks_second_version), "onepak": (onepak_layout, onepak_second_version)}
    files = shapes[args.shape][0]() if args.shape in shapes else layout(int(args.size_gib * 1024 * MiB))
    for path, (seed, size) in sorted(files.items()):
        write_random(os.path.join(args.v1, path), seed, size)
    total = sum(size for _, size in files.values())
    print(f"v1: {len(files)} files, {total} bytes")
    if args.v2:
        changed = (shapes[args.shape][1] if args.shape in shapes else second_version)(args.v1, args.v2, files)
        print(f"v2: about {changed} bytes new or changed ({100 * changed / total:.2f} %)")


if __name__ == "__main__":
    main()
