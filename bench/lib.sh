# Shared helpers of the benchmark scripts: alternate timed runs of velk-cli
# and its peers on the same data, verified before they count, summarised as
# medians and ratios.
#
# A scenario script sources this file and calls, per scenario:
#   bench_scenario "name"                  starts a scenario
#   bench_tool velk "prep" "cmd" "verify"  registers a tool: prep runs before
#   bench_tool rclone "prep" "cmd" "verify"   every timed run (not timed), cmd is
#                                          timed, verify must succeed for the
#                                          run to count
#   bench_run                              warm-up, then BENCH_ROUNDS rounds A B A B...
# Results are appended to $BENCH_OUT (tab separated) and printed.

set -euo pipefail
BENCH_ROUNDS=${BENCH_ROUNDS:-3}
BENCH_OUT=${BENCH_OUT:-/dev/null}
BENCH_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VELK=${VELK:-$BENCH_TOP/build/velk-cli}

_names=() _preps=() _cmds=() _verifies=()
_scenario=""

# Starts the test servers for a scenario script: a work directory $W (under
# $BENCH_TMP, tmpfs by default) holds them in $W/servers, their settings are
# exported from its env file, and all of it goes when the script ends, after
# velk-cli's error lines from $W/velk.log (if any) are shown.
bench_servers() {
  W=$(mktemp -d "${BENCH_TMP:-/dev/shm}/velk-bench-$1.XXXXXX")
  trap _bench_cleanup EXIT INT TERM
  "$BENCH_TOP/tests/servers/start" "$W/servers" >/dev/null
  set -a
  # shellcheck disable=SC1091
  . "$W/servers/env"
  set +a
  export AWS_EC2_METADATA_DISABLED=true
}

_bench_cleanup() {
  if [ -s "$W/velk.log" ] && grep -q "FATAL\|ERROR" "$W/velk.log"; then
    echo "bench: velk-cli errors:" >&2
    grep "FATAL\|ERROR" "$W/velk.log" | tail -5 >&2
  fi
  "$BENCH_TOP/tests/servers/stop" "$W/servers" >/dev/null 2>&1 || true
  rm -rf "$W"
}

# One 1 GiB file of seeded bytes: bench_big_file PATH
bench_big_file() {
  python3 - "$1" <<'PY'
import random, sys
rnd = random.Random(11)
block = rnd.randbytes(1 << 20)
with open(sys.argv[1], "wb") as f:
    for i in range(1024):
        f.write(block[i:] + block[:i])
PY
}

bench_scenario() {
  _scenario=$1
  _names=() _preps=() _cmds=() _verifies=()
}

bench_tool() {
  _names+=("$1") _preps+=("$2") _cmds+=("$3") _verifies+=("${4:-true}")
}

# Seeded data: bench_files DIR COUNT DIRS MINSIZE MAXSIZE SEED
bench_files() {
  python3 - "$@" <<'PY'
import os, random, sys
root, count, dirs, lo, hi, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
rnd = random.Random(seed)
for d in range(dirs):
    os.makedirs(os.path.join(root, "d%03d" % d), exist_ok=True)
blob = rnd.randbytes(hi + 4096)
for i in range(count):
    size = rnd.randint(lo, hi)
    off = rnd.randint(0, 4096)
    with open(os.path.join(root, "d%03d" % (i % dirs), "f%06d.bin" % i), "wb") as f:
        f.write(blob[off:off + size])
PY
}

# One timed run: prints "wall user+sys maxrss_kib".
_timed() {
  local out
  out=$(mktemp)
  /usr/bin/time -f '%e %U %S %M' -o "$out" bash -c "$1" >/dev/null 2>&1 || {
    echo "bench: command failed: $1" >&2
    rm -f "$out"
    return 1
  }
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$out"
  rm -f "$out"
}

_median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

bench_run() {
  local n=${#_names[@]} i r
  declare -A walls cpus rss
  for ((i = 0; i < n; i++)); do  # warm-up, verified too
    bash -c "${_preps[$i]}" >/dev/null 2>&1
    _timed "${_cmds[$i]}" >/dev/null
    bash -c "${_verifies[$i]}" >/dev/null 2>&1 || { echo "bench: ${_names[$i]} failed verification in $_scenario" >&2; return 1; }
  done
  for ((r = 0; r < BENCH_ROUNDS; r++)); do
    for ((i = 0; i < n; i++)); do
      bash -c "${_preps[$i]}" >/dev/null 2>&1
      read -r w c m < <(_timed "${_cmds[$i]}")
      if ! bash -c "${_verifies[$i]}" >/dev/null 2>&1; then
        echo "bench: ${_names[$i]} failed verification in $_scenario" >&2
        return 1
      fi
      walls[$i]+="$w "
      cpus[$i]+="$c "
      rss[$i]+="$m "
    done
  done
  local vw vc vm
  for ((i = 0; i < n; i++)); do
    local w c m
    w=$(tr ' ' '\n' <<<"${walls[$i]}" | grep . | _median)
    c=$(tr ' ' '\n' <<<"${cpus[$i]}" | grep . | _median)
    m=$(tr ' ' '\n' <<<"${rss[$i]}" | grep . | _median)
    if ((i == 0)); then vw=$w vc=$c vm=$m; fi
    local ratio="-"
    if ((i > 0)); then
      ratio=$(awk -v a="$vw" -v b="$w" -v c="$vc" -v d="$c" -v e="$vm" -v f="$m" \
        'BEGIN {printf "wall %.2f cpu %.2f rss %.2f", (b>0?a/b:0), (d>0?c/d:0), (f>0?e/f:0)}')
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$_scenario" "${_names[$i]}" "$w" "$c" "$((m / 1024))" "$ratio" | tee -a "$BENCH_OUT"
  done
}
