#!/usr/bin/env bash
# `voskelin-ctl verify` of an installed 2 GiB game (bench/make_game.py: a 48 MiB executable,
# four large packs, 40 medium files, 3,000 small ones) against one pass of
# `openssl dgst -sha256` over the same files. Prints the wall times (hyperfine) and the ratio,
# from the page cache, and from a cold cache when the page cache can be dropped here (then also
# against reading every file with one `cat` per core: the disk's own speed).
# Usage: bench/verify_bench.sh BUILD_DIR [WORK_DIR]   (WORK_DIR defaults to /tmp/voskelin-bench)
# With THIRD=1 the game gets one more file of half its size, so that its largest file is a third
# of it (about 3 GiB in all).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
ctl="$1/src/tools/voskelin-ctl"
tool="$1/src/tools/voskelin-release"
work="${2:-/tmp/voskelin-bench}"
game="$work/verify-game${THIRD:+-third}"
export XDG_DATA_HOME="$work/verify-data"
channel="$XDG_DATA_HOME/com.tarvex.voskelin.launcher/games/stable"

if [ ! -f "$game.complete" ]; then
  rm -rf "$game"
  python3 "$here/make_game.py" --size-gib 2 "$game" > /dev/null
  if [ -n "${THIRD:-}" ]; then
    python3 - "$here" "$game" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[1])
import make_game
game = sys.argv[2]
total = sum(os.path.getsize(os.path.join(r, n)) for r, _, names in os.walk(game) for n in names)
make_game.write_random(os.path.join(game, "data", "third.pak"), 77, total // 2)
PY
  fi
  touch "$game.complete"
fi
# The installed build: the game's files (hard links), its release document and a state naming it.
rm -rf "$XDG_DATA_HOME"
mkdir -p "$channel"
cp -al "$game" "$channel/1.0.0"
"$tool" catalog --platform linux --channel stable --version 1.0.0 "$game" "$work/verify-pub" > "$channel/1.0.0.json"
rm -rf "$work/verify-pub"
printf '{"current":"1.0.0","previous":null,"newest":"1.0.0"}' > "$channel/state.json"
"$ctl" verify stable > /dev/null

du -sb "$game" | cut -f1 | awk '{printf "game folder: %.2f GiB\n", $1 / 2^30}'
list="$work/verify-files.list"
find "$game" -type f -print0 > "$list"
echo "cores: $(nproc)"

report() {
  python3 - "$1" "$2" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"{sys.argv[2]}: sha256 / verify = {r['sha256'] / r['verify']:.2f}  (sha256 {r['sha256']:.2f} s, verify {r['verify']:.2f} s)")
PY
}

xargs -0 cat < "$list" > /dev/null  # every command starts from a warm page cache
hyperfine --runs "${RUNS:-5}" --warmup 1 --export-json "$work/verify-warm.json" \
  -n verify "'$ctl' verify stable > /dev/null" \
  -n sha256 "xargs -0 openssl dgst -sha256 < '$list' > /dev/null"
report "$work/verify-warm.json" "page cache"

if sync && echo 3 2> /dev/null > /proc/sys/vm/drop_caches; then
  hyperfine --runs "${RUNS:-3}" --export-json "$work/verify-cold.json" \
    --prepare "sync; echo 3 > /proc/sys/vm/drop_caches" \
    -n verify "'$ctl' verify stable > /dev/null" \
    -n sha256 "xargs -0 openssl dgst -sha256 < '$list' > /dev/null" \
    -n read "xargs -0 -P $(nproc) -n 50 cat < '$list' > /dev/null"
  report "$work/verify-cold.json" "cold cache"
  python3 - "$work/verify-cold.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"cold cache: verify / reading every file on {__import__('os').cpu_count()} threads = {r['verify'] / r['read']:.2f}  (read {r['read']:.2f} s)")
PY
else
  echo "cold cache: not measured, the page cache cannot be dropped here (/proc/sys/vm/drop_caches is not writable)"
fi
