#!/usr/bin/env python3
"""Start-up cost of a pending launcher update against the same work done by standard tools.

Builds a launcher archive of about 30 MiB (the launcher program followed by incompressible
bytes, deflated) with `voskelin-release launcher`, stores it as a bundle, then times with
hyperfine, one after the other:

- pending_update: what the installed launcher does at start before running the newer copy:
  read the bundle, check the signature and the archive's SHA-256, unpack the launcher (inflate,
  CRC-32) into a fresh folder, remove the folder;
- sha256sum of the archive plus `unzip -p` of its entry into a file.

Prints both medians, their ratio and the peak memory of one pending_update run.

    bench/self_update_bench.py [--build build/bench] [--runs 30]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ARCHIVE_SIZE = 30 * 1024 * 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    tool = os.path.join(args.build, "src", "tools", "voskelin-release")
    pending = os.path.join(args.build, "bench", "pending_update")
    launcher = os.path.join(args.build, "src", "voskelin-launcher")

    with tempfile.TemporaryDirectory() as tmp:
        key = os.path.join(tmp, "release.key")
        public = subprocess.run([tool, "keygen", "--out", key], check=True, capture_output=True,
                                text=True).stdout.strip()
        # The launcher program, then noise until the deflated archive is about 30 MiB.
        exe = os.path.join(tmp, "voskelin-launcher")
        with open(launcher, "rb") as f:
            program = f.read()
        host = os.path.join(tmp, "host")
        noise = 0
        while True:
            with open(exe, "wb") as f:
                f.write(program)
                f.write(os.urandom(noise))
            os.chmod(exe, 0o755)
            subprocess.run([tool, "launcher", "--key", key, "--version", "9.0.0", exe, host], check=True,
                           stdout=subprocess.DEVNULL)
            archive = os.path.join(host, "voskelin-launcher-linux.zip")
            size = os.path.getsize(archive)
            if size >= ARCHIVE_SIZE:
                break
            noise += ARCHIVE_SIZE - size
        folder = os.path.join(tmp, "launcher")
        os.makedirs(folder)
        with open(os.path.join(host, "launcher.signed"), "rb") as f:
            signed = f.read()
        with open(archive, "rb") as f, open(os.path.join(folder, "launcher.bundle"), "wb") as out:
            out.write(len(signed).to_bytes(4, "big") + signed + f.read())
        unpacked = os.path.join(tmp, "unpacked")
        print(f"archive {size / 2**20:.1f} MiB, launcher {os.path.getsize(exe) / 2**20:.1f} MiB", file=sys.stderr)

        report = os.path.join(tmp, "report.json")
        subprocess.run(
            ["hyperfine", "-N", "--warmup", "3", "--runs", str(args.runs), "--export-json", report,
             "-n", "pending_update", f"{pending} {folder} {public}",
             "-n", "sha256sum + unzip -p",
             f"sh -c 'sha256sum {archive} >/dev/null && unzip -p {archive} voskelin-launcher > {unpacked}'"],
            check=True, stdout=sys.stderr)
        with open(report) as f:
            results = {r["command"]: r["median"] for r in json.load(f)["results"]}
        ours, tools = results["pending_update"], results["sha256sum + unzip -p"]
        # Peak memory of one run: the bundle's archive and the unpacked launcher, each in memory once.
        measured = subprocess.run(["/usr/bin/time", "-f", "%M", pending, folder, public], check=True,
                                  capture_output=True, text=True)
        peak = int(measured.stderr.strip().splitlines()[-1]) / 1024
        print(f"pending_update {ours * 1000:.1f} ms, sha256sum + unzip -p {tools * 1000:.1f} ms, "
              f"ratio {ours / tools:.2f}; pending_update peak memory {peak:.0f} MiB")


if __name__ == "__main__":
    main()
