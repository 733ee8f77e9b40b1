#!/usr/bin/env bats
# The command line as a user meets it: version, help, usage errors, refused
# options and the front end's log line format.

setup() {
  BIN=${VELK_BIN:?VELK_BIN must point at the built velk-cli}
  TS='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}'
}

@test "version line, long and short" {
  run "$BIN" -V
  [ "$status" -eq 0 ]
  [ "$output" = "v1.11.0 (2fce298, 2025-12-29)" ]
  run "$BIN" --version
  [ "$output" = "v1.11.0 (2fce298, 2025-12-29)" ]
}

@test "help lists the four commands" {
  run "$BIN" --help
  [ "$status" -eq 0 ]
  for c in mount sync "copy, cp" "pcopy, pcp"; do
    grep -qF "   $c" <<<"$output"
  done
}

@test "wrong number of positional arguments: usage at error level, exit 1" {
  for args in "sync onlyone" "copy a b c" "cp" "pcopy x"; do
    run "$BIN" $args
    [ "$status" -eq 1 ]
    grep -Eq "^$TS velk-cli\[[0-9]+\] <ERROR>: velk-cli \[global options\] command SRC DST$" <<<"$output"
    grep -qF "    SRC and DST should be [NAME://][ACCESS_KEY:SECRET_KEY@]BUCKET[.ENDPOINT][/PREFIX]" <<<"$output"
    grep -Eq "<FATAL>: Error running velk-cli: .*expected exactly two arguments" <<<"$output"
  done
  run "$BIN" sync a/ b/ --threads 5
  [ "$status" -eq 1 ]
  grep -qF 'got 4 (options go before SRC and DST: "--threads")' <<<"$output"
}

@test "refused commands and option values end with Error running velk-cli and exit 1" {
  while IFS='|' read -r args want; do
    run "$BIN" $args
    [ "$status" -eq 1 ]
    grep -Eq "^$TS velk-cli\[[0-9]+\] <FATAL>: Error running velk-cli: .*$want" <<<"$output"
  done <<'CASES'
bogus a b|unknown command "bogus"
--threads x sync a b|invalid value "x" for flag -threads: parse error
--threads 99999999999999999999 sync a b|value out of range
--threads 0 sync a b|must be at least 1
--bwlimit -1 copy a b|must not be negative
--nope sync a b|flag provided but not defined: -nope
CASES
}

@test "custom headers: malformed ones are refused, values never logged" {
  run "$BIN" -H $'X-A: 1\r\nX-B: 2' sync a b
  [ "$status" -eq 1 ]
  grep -q "CR, LF and NUL are not allowed" <<<"$output"
  run "$BIN" -v -H 'Authorization: topsecret-value' --split copy a/ b/
  ! grep -q topsecret-value <<<"$output"
}

@test "front-end lines are never coloured, in a pipe or on a terminal" {
  run "$BIN" sync onlyone
  grep -Eq "^$TS velk-cli\[[0-9]+\] <ERROR>: " <<<"$output"
  ! grep -q $'\e\[' <<<"$output"
  command -v script >/dev/null || skip "script(1) is not installed"
  out=$(script -qec "$BIN sync onlyone" /dev/null </dev/null || true)
  grep -Eq "<ERROR>: velk-cli \[global options\]" <<<"$out"
  ! grep -q $'\e\[1;' <<<"$out"
}

@test "classic path: trailing slash check and the split check" {
  run "$BIN" --listers 11 copy src dst/
  [ "$status" -eq 1 ]
  grep -q "<FATAL>: SRC and DST should both end with '/'!" <<<"$output"
  run "$BIN" --split sync src/ dst/
  [ "$status" -eq 1 ]
  grep -q "<FATAL>: Psync doesn't support split or shuffle flag" <<<"$output"
  run "$BIN" pcopy src dst
  [ "$status" -eq 1 ]
  grep -q "SRC and DST should both end with '/'!" <<<"$output"
}

@test "stand-ins never report success" {
  run "$BIN" --listers 11 copy src/ dst/
  [ "$status" -eq 1 ]
  grep -q "not available yet" <<<"$output"
  run "$BIN" mount bkt.127.0.0.1 /tmp/velk-no-mount
  [ "$status" -eq 1 ]
  grep -q "not available yet" <<<"$output"
  run "$BIN" mount 'AKID:topsecret-key@bkt.127.0.0.1' /tmp/velk-no-mount
  [ "$status" -eq 1 ]
  grep -q "not available yet" <<<"$output"
  ! grep -q topsecret-key <<<"$output"
}

@test "line breaks and terminal controls the user typed never start a line of their own" {
  refused_on_one_line() {
    run "$BIN" "$@"
    [ "$status" -eq 1 ]
    [ -z "$(grep '^FAKE' <<<"$output")" ]
    grep -Eq '<(FATAL|ERROR)>: .*\\nFAKE' <<<"$output"
  }
  refused_on_one_line sync $'bad\nFAKE/' out/
  refused_on_one_line sync a/ $'bo\nFAKE://x/'
  refused_on_one_line $'--\nFAKE' sync a b
  refused_on_one_line mount bkt $'/mnt\nFAKE'
  run "$BIN" sync $'a\e[31m/' out/
  [ "$status" -eq 1 ]
  ! grep -q $'\e' <<<"$output"
}

@test "log lines of both families match their formats; sync-engine levels are coloured only on a terminal" {
  d=$(mktemp -d)
  # "clash" cannot replace the non-empty directory of the same name: one failure.
  mkdir -p "$d/src" "$d/dst/clash" && echo data >"$d/src/file" && echo x >"$d/src/clash" && echo y >"$d/dst/clash/in"
  run "$BIN" -v --include 'l' sync "$d/src/" "$d/dst/"
  [ "$status" -eq 1 ]
  SYNC="^$TS velk-cli\[[0-9]+\] <%s>: .+ \[[a-z_]+\.cpp:[0-9]+\]$"
  FRONT="^$TS velk-cli\[[0-9]+\] <%s>: .+[^]]$"
  while IFS='|' read -r fmt level text; do
    # shellcheck disable=SC2059
    re=$(printf "$fmt" "$level")
    grep -E "$re" <<<"$output" | grep -qF "$text"
  done <<CASES
$SYNC|DEBUG|config:&{Start:
$SYNC|INFO|Found: 2, copied: 1, copiedSize: 5 B
$SYNC|ERROR|Failed to copy object clash
$FRONT|WARNING|The include option needs to be used with the exclude option
$FRONT|FATAL|Error running velk-cli: Failed to handle 1 objects
CASES
  ! grep -q $'\e\[' <<<"$output"
  command -v script >/dev/null || skip "script(1) is not installed"
  rm -f "$d/dst/file"
  out=$(script -qec "$BIN -v sync $d/src/ $d/dst/" /dev/null </dev/null || true)
  grep -qF $'<\e[1;34mINFO\e[0m>: Found: 2' <<<"$out"
  grep -qF $'<\e[1;35mDEBUG\e[0m>: config:' <<<"$out"
  grep -qF $'<\e[1;31mERROR\e[0m>: Failed to copy object clash' <<<"$out"
  rm -rf "$d"
}
