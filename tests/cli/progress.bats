#!/usr/bin/env bats
# The progress display in a real terminal (tmux): during a throttled copy with
# one unreadable file, the failure's log line appears above intact bars, and
# the last frame shows the done state with no spinner left.

setup() {
  command -v tmux >/dev/null || skip "tmux is not installed"
  work=$(mktemp -d /tmp/velk-progress-bats.XXXXXX)
  chmod 755 "$work"
  sock="velk-progress-$$"
  # As root every file is readable: run the tool as nobody instead, so that
  # a file of mode 000 really fails.
  runner=()
  if [ "$(id -u)" = 0 ]; then
    runner=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
}

teardown() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  rm -rf "$work"
}

# True when the sync engine can copy one file between two local directories.
probe_sync() {
  mkdir -p "$work/probe/src" "$work/probe/dst"
  echo probe >"$work/probe/src/a"
  DISPLAY_PROGRESSBAR=false timeout 60 "$VELK_BIN" sync "$work/probe/src" "$work/probe/dst" \
    >/dev/null 2>&1 || true
  cmp -s "$work/probe/src/a" "$work/probe/dst/a"
}

screen() { tmux -L "$sock" capture-pane -p -t main; }

# wait_screen PATTERN SECONDS: polls the pane until grep -E finds PATTERN.
wait_screen() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if screen | grep -qE -- "$1"; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for /$1/; screen:" >&3
  screen >&3
  return 1
}

bar_names=("Scanned objects count:" "Copied objects count:" "Copied objects bytes:"
  "Checked objects bytes:" "Deleted objects count:" "Skipped objects count:" "Failed objects count:")

# check_layout TEXT MARKER: the seven bars stand once, whole and in order, and
# every line with MARKER is above them. Prints the index of the first bar.
check_layout() {
  local -a lines
  mapfile -t lines <<<"$1"
  local i first=-1 n=0 last_marker=-1
  for i in "${!lines[@]}"; do
    if [[ ${lines[i]} == "Scanned objects count:"* ]]; then first=$i; n=$((n + 1)); fi
    if [[ ${lines[i]} == *"$2"* ]]; then last_marker=$i; fi
  done
  if [ "$n" != 1 ]; then echo "expected one scanned bar, found $n" >&2; return 1; fi
  if [ "$last_marker" -lt 0 ] || [ "$last_marker" -ge "$first" ]; then
    echo "marker line $last_marker is not above the bars at $first" >&2
    return 1
  fi
  for i in "${!bar_names[@]}"; do
    if [[ ${lines[first + i]} != "${bar_names[i]}"* ]]; then
      echo "line $((first + i)) is '${lines[first + i]}', expected '${bar_names[i]}...'" >&2
      return 1
    fi
  done
  echo "$first"
}

@test "copy: a failure is logged above intact bars, the last frame is done" {
  probe_sync || skip "velk-cli sync cannot copy between local directories in this build yet"

  src=$work/src dst=$work/dst
  mkdir -p "$src" "$dst"
  # 2000 files of 6 KiB: about 14 s at 8 Mbps, longer than the failing
  # file's three attempts (8 s of pauses), so the bars are still up then.
  python3 - "$src" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
for d in range(20):
    os.makedirs(f"{root}/d{d:02d}", exist_ok=True)
    for f in range(100):
        with open(f"{root}/d{d:02d}/f{f:03d}.bin", "wb") as fh:
            fh.write(rnd.randbytes(6144))
PY
  echo secret >"$src/d05/unreadable-file.bin"
  chmod 000 "$src/d05/unreadable-file.bin"
  if [ "${#runner[@]}" -gt 0 ]; then chown 65534:65534 "$dst"; fi

  # A copy of the binary where the unprivileged user can surely run it.
  cp "$VELK_BIN" "$work/velk-cli"
  chmod 755 "$work/velk-cli"
  tmux -L "$sock" new-session -d -s main -x 160 -y 60
  tmux -L "$sock" send-keys -t main \
    "cd $work && env -u DISPLAY_PROGRESSBAR ${runner[*]} ./velk-cli --bwlimit 8 copy $src $dst; echo EXIT:\$?" Enter

  # While the copy runs: the failure line sits above all seven bars.
  wait_screen "unreadable-file\.bin" 120
  mid=$(screen)
  if ! grep -q "EXIT:" <<<"$mid"; then
    check_layout "$mid" "unreadable-file.bin" >/dev/null
  fi

  wait_screen "^EXIT:[0-9]+" 300
  final=$(screen)
  echo "$final" >&3
  first=$(check_layout "$final" "unreadable-file.bin")
  mapfile -t lines <<<"$final"
  [[ ${lines[first]} == *"2001 / 2001"*"done"* ]]
  [[ ${lines[first + 6]} =~ count:\ +1\  ]]
  # No spinner frame is left anywhere.
  if grep -q "[⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏]" <<<"$final"; then
    echo "a spinner frame is left on the screen" >&2
    false
  fi
  # One object failed: the run says so in its exit status.
  grep -q "^EXIT:1$" <<<"$final"
  # Everything readable arrived whole.
  rm -f "$src/d05/unreadable-file.bin"
  diff -r "$src" "$dst"
}
