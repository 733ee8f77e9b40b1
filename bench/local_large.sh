#!/usr/bin/env bash
# One large local file (5 GiB by default) copied to an empty local directory:
# velk-cli sync against cp and rclone sync (same parallelism), every run
# verified with cmp. Data lives under $BENCH_DIR: /dev/shm when it has room
# for source and copy, else /var/tmp (then the page cache is part of it).
# Usage: bench/local_large.sh   (BENCH_LARGE_MIB=5120, BENCH_THREADS=10)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

MIB=${BENCH_LARGE_MIB:-5120}
THREADS=${BENCH_THREADS:-10}
need_kib=$((MIB * 1024 * 2 + 1024 * 1024))
if [ -z "${BENCH_DIR:-}" ]; then
  if [ "$(df -k --output=avail /dev/shm | tail -n1)" -gt "$need_kib" ]; then BENCH_DIR=/dev/shm; else BENCH_DIR=/var/tmp; fi
fi
W=$(mktemp -d "$BENCH_DIR/velk-bench-large.XXXXXX")
trap 'rm -rf "$W"' EXIT
mkdir -p "$W/src"
echo "bench: writing $MIB MiB under $W" >&2
python3 - "$W/src/large.bin" "$MIB" <<'PY'
import random, sys
rnd = random.Random(7)
block = rnd.randbytes(1 << 20)
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        f.write(block[i % 4096:] + block[:i % 4096])
PY
RCLONE="rclone --config /dev/null -q"
check() { echo "cmp '$W/src/large.bin' '$1/large.bin'"; }

bench_scenario "local one ${MIB} MiB file"
bench_tool velk "rm -rf '$W/v'" "'$VELK' -q --threads $THREADS sync '$W/src/' '$W/v/'" "$(check "$W/v")"
bench_tool cp "rm -rf '$W/c'; mkdir -p '$W/c'" "cp '$W/src/large.bin' '$W/c/'" "$(check "$W/c")"
bench_tool rclone "rm -rf '$W/r'" "$RCLONE sync --transfers $THREADS '$W/src/' '$W/r/'" "$(check "$W/r")"
bench_run
