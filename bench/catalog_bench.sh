#!/usr/bin/env bash
# `voskelin-release catalog` over a 2 GiB game folder (four large files, 4,096 small ones) against
# two floors on the same files: one pass of `openssl dgst -sha256`, and `cp` followed by `sync`.
# Prints the wall times (hyperfine, warm page cache) and the builder's ratio to the slower floor.
# Usage: bench/catalog_bench.sh BUILD_DIR [WORK_DIR]   (WORK_DIR defaults to /tmp/voskelin-bench)
set -euo pipefail
tool="$1/src/tools/voskelin-release"
work="${2:-/tmp/voskelin-bench}"
game="$work/game"

if [ ! -f "$game/.complete" ]; then
  rm -rf "$game"
  mkdir -p "$game/data"
  # Random bytes from a fast keyed stream, so the data neither compresses nor repeats.
  stream() { { openssl enc -aes-128-ctr -pass "pass:$1" -nosalt -pbkdf2 -in /dev/zero 2>/dev/null || true; } | head -c "$2"; }
  stream big0 $((512 << 20)) > "$game/voskelin.x86_64"
  stream big1 $((384 << 20)) > "$game/data/world.pak"
  stream big2 $((320 << 20)) > "$game/data/music.pak"
  stream big3 $((320 << 20)) > "$game/data/video.pak"
  # 4,096 small files of 4 KiB to 252 KiB, 512 MiB together, in 64 folders.
  stream small $((512 << 20)) > "$work/small.bin"
  offset=0
  for i in $(seq 0 4095); do
    size=$(( (4 + (i * 37 % 125) * 2) << 10 ))
    mkdir -p "$game/assets/$((i % 64))"
    dd if="$work/small.bin" of="$game/assets/$((i % 64))/file$i.bin" iflag=skip_bytes,count_bytes \
      skip="$offset" count="$size" status=none
    offset=$((offset + size))
  done
  rm "$work/small.bin"
  touch "$game/.complete"
fi
du -sb --exclude=.complete "$game" | cut -f1 | awk '{printf "game folder: %.2f GiB\n", $1 / 2^30}'
cat $(find "$game" -type f) > /dev/null  # warm the page cache for every command alike

list="$work/files.list"
find "$game" -type f ! -name .complete -print0 > "$list"
# Outputs of earlier runs are moved aside, not deleted: ext4 passes over recently freed inodes
# when it creates files, which would slow down whichever command runs right after a deletion.
mkdir -p "$work/trash"
aside="for d in '$work/pub' '$work/copy'; do [ ! -e \$d ] || mv \$d '$work/trash/'\$RANDOM\$RANDOM; done; sync"
hyperfine --runs "${RUNS:-3}" --export-json "$work/result.json" --prepare "$aside" \
  -n catalog "'$tool' catalog --platform linux --channel stable --version 1.0.0 '$game' '$work/pub' > /dev/null" \
  -n sha256 "xargs -0 openssl dgst -sha256 < '$list' > /dev/null" \
  -n cp+sync "cp -r '$game' '$work/copy' && sync"
python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
floor = max(r["sha256"], r["cp+sync"])
print(f"catalog / slower floor = {r['catalog'] / floor:.2f}  (sha256 {r['sha256']:.2f} s, cp+sync {r['cp+sync']:.2f} s, catalog {r['catalog']:.2f} s)")
PY
rm -rf "$work/pub" "$work/copy" "$work/trash"
