#!/usr/bin/env bash
# Local -> local with many small files: 100k files of 1 B - 8 KiB in 100
# directories (seeded). velk-cli sync against rclone sync (same parallelism)
# and cp -a: first run, no-op rerun, 1 % touched, --delete-dst after 1 %
# deleted; then the bandwidth limit on one large file (figures only).
# Data lives under $BENCH_DIR (tmpfs by default). Usage: bench/sync_local.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

FILES=${BENCH_FILES:-100000}
THREADS=${BENCH_THREADS:-10}
BASE=${BENCH_DIR:-/dev/shm}
W=$(mktemp -d "$BASE/velk-bench-sync.XXXXXX")
trap 'rm -rf "$W"' EXIT
SRC=$W/src
RCLONE="rclone --config /dev/null -q"

echo "bench: generating $FILES files in $SRC" >&2
bench_files "$SRC" "$FILES" 100 1 8192 42
check() { echo "diff -r '$SRC' '$1'"; }

bench_scenario "sync_local first run"
bench_tool velk "rm -rf '$W/v'" "'$VELK' --threads $THREADS sync '$SRC/' '$W/v/'" "$(check "$W/v")"
bench_tool rclone "rm -rf '$W/r'" "$RCLONE sync --transfers $THREADS '$SRC/' '$W/r/'" "$(check "$W/r")"
bench_tool cp-a "rm -rf '$W/c'" "cp -a '$SRC' '$W/c'" "$(check "$W/c")"
bench_run

# The destinations are complete now: a rerun has nothing to do.
bench_scenario "sync_local no-op rerun"
bench_tool velk "true" "'$VELK' --threads $THREADS sync '$SRC/' '$W/v/'" "$(check "$W/v")"
bench_tool rclone "true" "$RCLONE sync --transfers $THREADS '$SRC/' '$W/r/'" "$(check "$W/r")"
bench_run

# 1 % of the source touched (a newer time each round) before every run.
touch_some="t=\$(( \$(cat '$W/tick' 2>/dev/null || echo 2000000000) + 10 )); echo \$t > '$W/tick'; find '$SRC' -name 'f*00.bin' -print0 | xargs -0 touch -d @\$t"
bench_scenario "sync_local 1% touched"
bench_tool velk "$touch_some" "'$VELK' --threads $THREADS sync '$SRC/' '$W/v/'" "$(check "$W/v")"
bench_tool rclone "$touch_some" "$RCLONE sync --transfers $THREADS '$SRC/' '$W/r/'" "$(check "$W/r")"
bench_run

# 1 % extra files at each destination, removed by the run.
extra() { echo "for d in '$1'/d0*; do for i in \$(seq 1 10); do echo x > \"\$d/extra\$i\"; done; done"; }
bench_scenario "sync_local --delete-dst 1%"
bench_tool velk "$(extra "$W/v")" "'$VELK' --threads $THREADS --delete-dst sync '$SRC/' '$W/v/'" "$(check "$W/v")"
bench_tool rclone "$(extra "$W/r")" "$RCLONE sync --transfers $THREADS '$SRC/' '$W/r/'" "$(check "$W/r")"
bench_run

# The bandwidth limit: one 64 MiB file at 100 Mbps should take about
# 64 MiB / (100 * 1048576 / 8 * 0.85 B/s), less the bucket's initial burst.
mkdir -p "$W/bw"
head -c $((64 * 1048576)) /dev/urandom >"$W/bw/big"
start=$(date +%s.%N)
DISPLAY_PROGRESSBAR=false "$VELK" -q --bwlimit 100 copy "$W/bw/" "$W/bwout/"
end=$(date +%s.%N)
cmp "$W/bw/big" "$W/bwout/big"
awk -v s="$start" -v e="$end" 'BEGIN {
  rate = 100 * 1048576 / 8 * 0.85; size = 64 * 1048576; burst = 3 * int(rate)
  printf "bench: --bwlimit 100: %.2f s for 64 MiB (%.2f MB/s); the limit allows %.2f MB/s, expected %.2f s\n",
    e - s, size / (e - s) / 1e6, rate / 1e6, (size - burst) / rate
}' >&2
