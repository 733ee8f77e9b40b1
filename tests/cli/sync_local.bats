#!/usr/bin/env bats
# sync and copy between local directories as a user runs them: the decision
# table, awkward names, filters, dry runs, unreadable files, missing or
# overlapping directories, and exit statuses.

setup() {
  BIN=${VELK_BIN:?VELK_BIN must point at the built velk-cli}
  export DISPLAY_PROGRESSBAR=false
  W=$(mktemp -d /tmp/velk-sync-bats.XXXXXX)
  chmod 755 "$W"
  T=1600000000
}

teardown() {
  rm -rf "$W"
}

# put FILE CONTENT SECONDS-AFTER-T
put() {
  mkdir -p "$(dirname "$1")"
  printf '%s' "$2" >"$1"
  touch -d "@$((T + $3))" "$1"
}

# The fixture of the decision table (see the rows below).
fixture() {
  put "$W/src/new" n 100
  put "$W/src/older" s-older 200
  put "$W/dst/older" d-older 100
  put "$W/src/newer" s-newer 100
  put "$W/dst/newer" d-newer 200
  put "$W/src/samesize" abc 100
  put "$W/dst/samesize" abcd 100
  put "$W/src/same" same 100
  put "$W/dst/same" same 100
  put "$W/dst/dstonly" d 100
}

# "name=content ..." of the regular files below a directory, sorted.
contents() {
  (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort | while read -r f; do
    printf '%s=%s ' "$f" "$(cat "$f")"
  done) | sed 's/ $//'
}

names() {
  (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
}

summary() {
  grep -o 'Found: .*failed: [0-9]*' <<<"$1"
}

@test "decision table: sync, sync --update=false and copy, with --delete-dst and --delete-src" {
  while IFS='|' read -r cmd flag found copied deleted skipped srcleft dst; do
    rm -rf "$W/src" "$W/dst"
    fixture
    run "$BIN" $flag $cmd "$W/src/" "$W/dst/"
    echo "case: $flag $cmd"
    echo "$output"
    [ "$status" -eq 0 ]
    grep -Eq "Found: $found, copied: $copied, copiedSize: [^,]+, checked: 0 B, deleted: $deleted, Skipped: $skipped, failed: 0$" <<<"$(summary "$output")"
    [ "$(names "$W/src")" = "$srcleft" ]
    [ "$(contents "$W/dst")" = "$dst" ]
    # Every copied file carries its source's modification time.
    [ "$(stat -c %Y "$W/dst/new")" = "$((T + 100))" ]
    if grep -q "older=s-older" <<<"$dst"; then
      [ "$(stat -c %Y "$W/dst/older")" = "$((T + 200))" ]
    fi
  done <<'ROWS'
sync||5|2|0|3|new newer older same samesize|dstonly=d new=n newer=d-newer older=s-older same=same samesize=abcd
sync|--delete-dst|6|2|1|3|new newer older same samesize|new=n newer=d-newer older=s-older same=same samesize=abcd
sync|--delete-src|5|3|4|1|newer|dstonly=d new=n newer=d-newer older=s-older same=same samesize=abc
sync --update=false||5|2|0|3|new newer older same samesize|dstonly=d new=n newer=d-newer older=d-older same=same samesize=abc
sync --update=false|--delete-dst|6|2|1|3|new newer older same samesize|new=n newer=d-newer older=d-older same=same samesize=abc
sync --update=false|--delete-src|5|2|5|0||dstonly=d new=n newer=d-newer older=d-older same=same samesize=abc
copy||5|5|0|0|new newer older same samesize|dstonly=d new=n newer=s-newer older=s-older same=same samesize=abc
copy|--delete-dst|6|5|1|0|new newer older same samesize|new=n newer=s-newer older=s-older same=same samesize=abc
copy|--delete-src|5|5|5|0||dstonly=d new=n newer=s-newer older=s-older same=same samesize=abc
ROWS
}

@test "copied sizes are summed" {
  fixture
  run "$BIN" copy "$W/src/" "$W/dst/"
  [ "$status" -eq 0 ]
  # n + s-older + s-newer + abc + same = 1 + 7 + 7 + 3 + 4 bytes
  grep -q "copiedSize: 22 B," <<<"$output"
}

@test "moving a tree removes emptied source directories, deepest first, never the root" {
  put "$W/src/d/e/f" f 0
  put "$W/src/d/g" g 0
  put "$W/src/h/i/j/k" k 0
  mkdir -p "$W/src/empty/inner"
  run "$BIN" --delete-src copy "$W/src/" "$W/dst/"
  echo "$output"
  [ "$status" -eq 0 ]
  grep -q "failed: 0" <<<"$output"
  [ -d "$W/src" ]
  [ -z "$(ls -A "$W/src")" ]
  [ "$(contents "$W/dst")" = "d/e/f=f d/g=g h/i/j/k=k" ]
  [ -d "$W/dst/empty/inner" ]
}

@test "moving keeps a directory that still holds a skipped file, with a warning only" {
  put "$W/src/d/keep" old 0
  put "$W/dst/d/keep" newer 100
  put "$W/src/d/go" go 0
  run "$BIN" --delete-src sync "$W/src/" "$W/dst/"
  echo "$output"
  [ "$status" -eq 0 ]
  grep -q "failed: 0" <<<"$output"
  grep -q "<WARNING>: .*directory not empty" <<<"$output"
  [ "$(names "$W/src")" = "d/keep" ]
  [ "$(contents "$W/dst")" = "d/go=go d/keep=newer" ]
}

awkward_tree() {
  local root=$1 i d
  mkdir -p "$root/a" "$root/ü dir/sp ace" "$root/x+y%z?w#v"
  printf 'a-b' >"$root/a-b"
  printf 'ax' >"$root/a/x"
  for ((i = 0; i < 10000; i++)); do
    case $((i % 4)) in
      0) d="$root/ü dir/sp ace/$((i % 37))" ;;
      1) d="$root/x+y%z?w#v/$((i % 23))/n%20$((i % 5))" ;;
      2) d="$root/a/#$((i % 11))" ;;
      *) d="$root/plain/$((i % 50))" ;;
    esac
    mkdir -p "$d"
    printf '%s' "$i" >"$d/f $i+%?#é.txt"
  done
}

@test "10k files with awkward names: first sync copies all, a rerun nothing, a touched file one" {
  awkward_tree "$W/src"
  run "$BIN" sync "$W/src/" "$W/dst/"
  [ "$status" -eq 0 ]
  grep -q "copied: 10002," <<<"$output"
  grep -q "failed: 0" <<<"$output"
  diff -r "$W/src" "$W/dst"
  [ "$(cd "$W/src" && find . -type f -printf '%P %s %T@\n' | LC_ALL=C sort | md5sum)" = \
    "$(cd "$W/dst" && find . -type f -printf '%P %s %T@\n' | LC_ALL=C sort | md5sum)" ]

  run "$BIN" sync "$W/src/" "$W/dst/"
  [ "$status" -eq 0 ]
  grep -q "copied: 0," <<<"$output"
  grep -q "Skipped: 10002," <<<"$output"

  touch -d "@$(($(date +%s) + 10))" "$W/src/x+y%z?w#v/1/n%201/f 1+%?#é.txt"
  run "$BIN" sync "$W/src/" "$W/dst/"
  [ "$status" -eq 0 ]
  grep -q "copied: 1," <<<"$output"
  diff -r "$W/src" "$W/dst"
}

@test "--exclude keeps excluded files on both sides, whatever form the option takes" {
  for form in "--exclude \.tmp$" "--exclude=\.tmp$" "-exclude \.tmp$"; do
    rm -rf "$W/src" "$W/dst"
    put "$W/src/a.tmp" a 0
    put "$W/src/b" b 0
    put "$W/src/d.tmp/x" x 0
    put "$W/dst/x.tmp" x 0
    put "$W/dst/y" y 0
    run "$BIN" $form --delete-dst sync "$W/src/" "$W/dst/"
    echo "form: $form"
    echo "$output"
    [ "$status" -eq 0 ]
    [ "$(names "$W/dst")" = "b d.tmp/x x.tmp" ]
  done
}

@test "an invalid exclude pattern is fatal" {
  put "$W/src/a" a 0
  run "$BIN" --exclude 'a(' sync "$W/src/" "$W/dst/"
  [ "$status" -eq 1 ]
  grep -q 'invalid regular expression `a(`' <<<"$output"
  [ ! -e "$W/dst/a" ]
}

@test "--dryrun with --delete-dst changes nothing and says what it would do" {
  fixture
  before_src=$(cd "$W/src" && find . -printf '%P %s %T@\n' | sort)
  before_dst=$(cd "$W/dst" && find . -printf '%P %s %T@\n' | sort)
  run "$BIN" --dryrun --delete-dst sync "$W/src/" "$W/dst/"
  echo "$output"
  [ "$status" -eq 0 ]
  grep -q "Will copy new (1 bytes), DeleteSrc: false, DeleteDst: true" <<<"$output"
  grep -q "Will copy older (7 bytes)" <<<"$output"
  grep -q "Will delete dstonly from file://$W/dst/" <<<"$output"
  [ "$(cd "$W/src" && find . -printf '%P %s %T@\n' | sort)" = "$before_src" ]
  [ "$(cd "$W/dst" && find . -printf '%P %s %T@\n' | sort)" = "$before_dst" ]
}

as_nobody() {
  setpriv --reuid nobody --regid nogroup --clear-groups "$@"
}

@test "an unreadable source file fails alone: failed 1, exit 1, everything else copied" {
  [ "$(id -u)" -eq 0 ] || skip "needs root to run the tool as nobody"
  put "$W/src/a" a 0
  put "$W/src/secret" s 0
  put "$W/src/z" z 0
  chmod -R a+rX "$W/src"
  chmod 600 "$W/src/secret"
  mkdir -p "$W/dst"
  put "$W/dst/keep" k 0
  chown -R nobody "$W/dst"
  run as_nobody "$BIN" sync "$W/src/" "$W/dst/"
  echo "$output"
  [ "$status" -eq 1 ]
  grep -q "failed: 1" <<<"$output"
  grep -q "Failed to handle 1 objects" <<<"$output"
  [ "$(contents "$W/dst")" = "a=a keep=k z=z" ]
}

@test "an unreadable source directory stops deletions and fails the run" {
  [ "$(id -u)" -eq 0 ] || skip "needs root to run the tool as nobody"
  put "$W/src/a" a 0
  put "$W/src/b/x" x 0
  put "$W/src/c" c 0
  chmod -R a+rX "$W/src"
  chmod 700 "$W/src/b"
  put "$W/dst/a" a 0
  put "$W/dst/b/x" x 0
  put "$W/dst/b/y" y 0
  put "$W/dst/d" d 0
  chown -R nobody "$W/dst"
  run as_nobody "$BIN" --delete-dst sync "$W/src/" "$W/dst/"
  echo "$output"
  [ "$status" -eq 1 ]
  grep -q "listing failed, sync incomplete" <<<"$output"
  grep -q "Found: " <<<"$output"
  # Nothing below or after the unlisted directory was deleted.
  [ "$(names "$W/dst")" = "a b/x b/y d" ]
}

@test "a missing source directory deletes nothing and exits 1" {
  put "$W/dst/a" a 0
  put "$W/dst/b/c" c 0
  run "$BIN" --delete-dst sync "$W/missing/" "$W/dst/"
  echo "$output"
  [ "$status" -eq 1 ]
  grep -q "does not exist" <<<"$output"
  [ "$(names "$W/dst")" = "a b/c" ]
  [ ! -e "$W/missing" ]
}

@test "same or nested source and destination are refused" {
  put "$W/src/a" a 0
  for dst in "$W/src/" "$W/src/sub/" "$W/src/../src/"; do
    run "$BIN" --delete-dst sync "$W/src/" "$dst"
    [ "$status" -eq 1 ]
    grep -q "one lies inside the other" <<<"$output"
  done
  run "$BIN" sync "$W/src/" "$W/"
  [ "$status" -eq 1 ]
  [ "$(names "$W/src")" = "a" ]
}

@test "local names are not URLs: copy into 'dst#1/' and from 'a?b%41/'" {
  put "$W/a?b%41/f" f 0
  run "$BIN" copy "$W/a?b%41/" "$W/dst#1/"
  echo "$output"
  [ "$status" -eq 0 ]
  [ "$(contents "$W/dst#1")" = "f=f" ]
  [ ! -e "$W/dst" ]
}

@test "a file copied to a directory keeps its name" {
  put "$W/src/a.txt" hello 0
  mkdir -p "$W/out"
  run "$BIN" copy "$W/src/a.txt" "$W/out/"
  echo "$output"
  [ "$status" -eq 0 ]
  [ "$(contents "$W/out")" = "a.txt=hello" ]
}

@test "log lines carry no credentials" {
  run "$BIN" -v copy "s3://AKID:SECRETKEY:SESSIONTOKEN@127.0.0.1:1/bkt/" "$W/dst/"
  ! grep -q SECRETKEY <<<"$output"
  ! grep -q SESSIONTOKEN <<<"$output"
  run timeout 60 "$BIN" -v copy "bob:hunter2@127.0.0.1:/nowhere/" "$W/dst/" </dev/null
  ! grep -q hunter2 <<<"$output"
}

@test "a second move empties directories the destination already holds" {
  put "$W/src/d/a" a 0
  mkdir -p "$W/dst/d"
  touch -d "@$((T + 1000))" "$W/dst/d"  # newer than the source's directory
  touch -d "@$T" "$W/src/d"
  run "$BIN" --delete-src sync "$W/src/" "$W/dst/"
  echo "$output"
  [ "$status" -eq 0 ]
  [ -z "$(ls -A "$W/src")" ]
  [ "$(contents "$W/dst")" = "d/a=a" ]
}

@test "'.' and '..' name directories: no sibling copied, nothing outside the destination deleted" {
  put "$W/work/proj/a" a 0
  put "$W/work/project2/b" b 0      # a sibling whose name begins like the source's
  put "$W/dst/out/old" o 0
  put "$W/dst/outside/k" k 0        # a sibling whose name begins like the destination's
  put "$W/dst/x" x 0                # beside the destination
  cd "$W/work/proj"
  run "$BIN" --delete-dst sync . "$W/dst/out/"
  echo "$output"
  [ "$status" -eq 0 ]
  [ "$(contents "$W/dst/out")" = "a=a" ]
  [ "$(contents "$W/dst/outside")" = "k=k" ]
  [ ! -e "$W/dst/outect2" ]
  run "$BIN" --delete-dst sync .. "$W/dst/out/"
  echo "$output"
  [ "$status" -eq 0 ]
  [ "$(contents "$W/dst/out")" = "proj/a=a project2/b=b" ]
  [ "$(contents "$W/dst/outside")" = "k=k" ]
  [ "$(cat "$W/dst/x")" = x ]
}

@test "moving a tree with a dangling link: the link is neither copied nor deleted" {
  put "$W/src/a" a 0
  ln -s nowhere "$W/src/l"
  run "$BIN" --delete-src sync "$W/src/" "$W/dst/"
  echo "$output"
  [ "$status" -eq 0 ]
  [ -L "$W/src/l" ]
  [ "$(readlink "$W/src/l")" = nowhere ]
  [ ! -e "$W/src/a" ]
  [ "$(contents "$W/dst")" = "a=a" ]
}

@test "file:// addresses: an unclean path lists what it names; a host is refused before anything is deleted" {
  put "$W/src/a" a 0
  put "$W/dst/keep" k 0
  cd "$W"
  # --dryrun: were the host dropped, the destination would be "/".
  run "$BIN" --dryrun --delete-dst sync dst/ file://src/
  echo "$output"
  [ "$status" -eq 1 ]
  grep -q "Can't parse file://src/" <<<"$output"
  [ "$(contents "$W/src")" = "a=a" ]
  run "$BIN" --delete-dst sync "file://$W//./src/" "$W/dst/"
  echo "$output"
  [ "$status" -eq 0 ]
  [ "$(contents "$W/dst")" = "a=a" ]
}
