#!/usr/bin/env bats
# SFTP as a user meets it: sync to and from the test sshd with every way of
# logging in, host-key refusals, many threads, large files, a killed upload
# and the password prompt. The server is this machine, so remote paths are
# checked with local tools.

setup_file() {
  local probe
  probe=$(mktemp -d)
  mkdir -p "$probe/a"
  echo x >"$probe/a/f"
  export VELK_ENGINE_MISSING=
  if "$VELK_BIN" sync "$probe/a/" "$probe/b/" 2>&1 | grep -q "not available yet"; then
    VELK_ENGINE_MISSING=1
  fi
  rm -rf "$probe"
}

setup() {
  [ -n "${VELK_SSHD_PORT:-}" ] || skip "VELK_SSHD_PORT is not set: no test sshd running"
  [ -z "${VELK_ENGINE_MISSING:-}" ] || skip "the sync engine is not in this build yet"
  BIN=${VELK_BIN:?VELK_BIN must point at the built velk-cli}
  T=$(mktemp -d /tmp/velk-bats-sftp.XXXXXX)
  R=$(mktemp -d /tmp/velk-bats-remote.XXXXXX)
  chmod 755 "$R"
  export HOME=$T/home
  mkdir -p "$HOME/.ssh"
  unset SSH_AUTH_SOCK SSH_PRIVATE_KEY_PATH
  P=$VELK_SSHD_PORT
}

teardown() {
  if [ -n "${TMUX_SOCK:-}" ]; then tmux -S "$TMUX_SOCK" kill-server 2>/dev/null || true; fi
  if [ -n "${BG_PID:-}" ]; then kill -9 "$BG_PID" 2>/dev/null || true; fi
  rm -rf "${T:-/nonexistent}" "${R:-/nonexistent}"
  if [ -n "${PWR:-}" ]; then rm -rf "$PWR"; fi
}

# A source tree with awkward names and fixed modification times.
make_src() {
  local s=$1
  mkdir -p "$s/sub dir/deeper"
  printf 'one' >"$s/a.txt"
  printf 'two' >"$s/a-b"
  head -c 100000 /dev/urandom >"$s/sub dir/r a n d"
  printf '%s' "plus" >"$s/sub dir/deeper/p+q%r#s"
  printf '\xc3\xbc' >"$s/$(printf '\xc3\xbc')ml"
  find "$s" -type f -exec touch -d @1600000000 {} +
}

# "path mtime-seconds" for every file, sorted.
mtimes() {
  (cd "$1" && find . -type f -printf '%P %TY-%Tm-%Td %TH:%TM:%.2TS\n' | sort)
}

home_with() {
  rm -rf "$HOME"
  mkdir -p "$HOME/.ssh"
  cp "$VELK_SSHD_KNOWN_HOSTS" "$HOME/.ssh/known_hosts"
  unset SSH_AUTH_SOCK SSH_PRIVATE_KEY_PATH
  case $1 in
    ed25519) cp "$VELK_SSHD_KEY_ED25519" "$HOME/.ssh/id_ed25519" ;;
    rsa) cp "$VELK_SSHD_KEY_RSA" "$HOME/.ssh/id_rsa" ;;
    agent) export SSH_AUTH_SOCK=$VELK_SSHD_AGENT_SOCK ;;
    keypath) export SSH_PRIVATE_KEY_PATH=$VELK_SSHD_KEY_PATH ;;
    password) ;;
  esac
  chmod 600 "$HOME"/.ssh/* 2>/dev/null || true
}

@test "sync to SFTP and back with every way of logging in, over IPv4 and IPv6" {
  make_src "$T/src"
  PWR=$(mktemp -d "$VELK_SSHD_PASSWORD_DIR/bats.XXXXXX")
  chown "$VELK_SSHD_PASSWORD_USER" "$PWR"
  for how in ed25519 rsa agent keypath password; do
    home_with "$how"
    for host in 127.0.0.1 '[::1]'; do
      if [ "$how" = password ]; then
        remote="$PWR/$how-${host//[^0-9a-z]/}"
        addr="$VELK_SSHD_PASSWORD_USER:$VELK_SSHD_PASSWORD@$host:$P:$remote/"
      else
        remote="$R/$how-${host//[^0-9a-z]/}"
        addr="$VELK_SSHD_USER@$host:$P:$remote/"
      fi
      back="$T/back-$how-${host//[^0-9a-z]/}"
      run "$BIN" sync "$T/src/" "$addr"
      echo "$output"
      [ "$status" -eq 0 ]
      grep -q "failed: 0" <<<"$output"
      # The password never shows up in what the program prints.
      ! grep -qF "$VELK_SSHD_PASSWORD" <<<"$output"
      run "$BIN" sync "$addr" "$back/"
      echo "$output"
      [ "$status" -eq 0 ]
      diff -r "$T/src" "$back"
      diff -r "$T/src" "$remote"
      [ "$(mtimes "$T/src")" = "$(mtimes "$remote")" ]
      [ "$(mtimes "$T/src")" = "$(mtimes "$back")" ]
      run "$BIN" sync "$T/src/" "$addr"
      [ "$status" -eq 0 ]
      grep -q "copied: 0," <<<"$output"
    done
  done
  # No temporary files anywhere.
  [ -z "$(find "$R" "$PWR" -name '.*.velk-*.tmp')" ]
}

@test "host keys: missing and changed refused with the fingerprint, hashed and plain accepted" {
  make_src "$T/src"
  while IFS='|' read -r name file want; do
    home_with ed25519
    rm -f "$HOME/.ssh/known_hosts"
    if [ -n "$file" ]; then cp "${!file}" "$HOME/.ssh/known_hosts"; fi
    run "$BIN" sync "$T/src/" "$VELK_SSHD_USER@127.0.0.1:$P:$R/$name/"
    echo "$name: $output"
    if [ "$want" = refused ]; then
      [ "$status" -eq 1 ]
      grep -q "\[127.0.0.1\]:$P" <<<"$output"
      grep -q "SHA256:" <<<"$output"
      [ ! -e "$R/$name" ]
    else
      [ "$status" -eq 0 ]
      diff -r "$T/src" "$R/$name"
    fi
  done <<'CASES'
missing||refused
changed|VELK_SSHD_KNOWN_HOSTS_CHANGED|refused
hashed|VELK_SSHD_KNOWN_HOSTS_HASHED|accepted
plain|VELK_SSHD_KNOWN_HOSTS|accepted
CASES
}

@test "64 threads and 5000 small files: nothing fails" {
  home_with ed25519
  mkdir -p "$T/many"
  for d in $(seq 0 49); do
    mkdir -p "$T/many/d$d"
    for f in $(seq 0 99); do printf '%s/%s' "$d" "$f" >"$T/many/d$d/f$f"; done
  done
  run "$BIN" -p 64 sync "$T/many/" "$VELK_SSHD_USER@127.0.0.1:$P:$R/many/"
  echo "$output" | tail -5
  [ "$status" -eq 0 ]
  grep -q "failed: 0" <<<"$output"
  diff -r "$T/many" "$R/many"
  run "$BIN" -p 64 sync "$VELK_SSHD_USER@127.0.0.1:$P:$R/many/" "$T/back/"
  [ "$status" -eq 0 ]
  grep -q "failed: 0" <<<"$output"
  diff -r "$T/many" "$T/back"
}

@test "a 64 MiB file from and to SFTP arrives whole" {
  home_with ed25519
  mkdir -p "$T/big" "$R/big"
  head -c $((64 << 20)) /dev/urandom >"$T/big/f.bin"
  run "$BIN" sync "$T/big/" "$VELK_SSHD_USER@127.0.0.1:$P:$R/big/"
  [ "$status" -eq 0 ]
  cmp "$T/big/f.bin" "$R/big/f.bin"
  head -c $((64 << 20)) /dev/urandom >"$R/big/g.bin"
  run "$BIN" sync "$VELK_SSHD_USER@127.0.0.1:$P:$R/big/" "$T/down/"
  [ "$status" -eq 0 ]
  cmp "$R/big/g.bin" "$T/down/g.bin"
  cmp "$R/big/f.bin" "$T/down/f.bin"
}

@test "kill -9 during a 200 MiB upload: the old file or the new, never partial; no leftovers after the next run" {
  home_with ed25519
  mkdir -p "$T/up" "$R/up"
  head -c $((200 << 20)) /dev/urandom >"$T/up/big.bin"
  printf 'the old content' >"$R/up/big.bin"
  touch -d @1600000000 "$R/up/big.bin"  # older than the source: it gets replaced
  cp "$R/up/big.bin" "$T/old.bin"
  "$BIN" sync "$T/up/" "$VELK_SSHD_USER@127.0.0.1:$P:$R/up/" >"$T/run1.log" 2>&1 &
  BG_PID=$!
  # Wait until the upload is under way, then kill it.
  local seen=
  for _ in $(seq 1 2000); do
    if [ -n "$(find "$R/up" -name '.big.bin.velk-*.tmp' -size +0)" ]; then seen=1; break; fi
    sleep 0.005
  done
  [ -n "$seen" ]
  kill -9 "$BG_PID"
  wait "$BG_PID" || true
  BG_PID=
  cmp "$R/up/big.bin" "$T/old.bin"
  # The kill came in the middle: the partial upload sits under its temporary name.
  [ -n "$(find "$R/up" -name '.big.bin.velk-*.tmp')" ]
  # Temporary names carry their start time in seconds: let a second pass.
  sleep 1.1
  run "$BIN" sync "$T/up/" "$VELK_SSHD_USER@127.0.0.1:$P:$R/up/"
  [ "$status" -eq 0 ]
  cmp "$R/up/big.bin" "$T/up/big.bin"
  [ -z "$(find "$R/up" -name '.big.bin.velk-*')" ]
}

@test "password prompt on the terminal: shown once, a wrong answer exits 1, the right one works" {
  command -v tmux >/dev/null || skip "tmux is not installed"
  home_with password
  make_src "$T/src"
  PWR=$(mktemp -d "$VELK_SSHD_PASSWORD_DIR/bats.XXXXXX")
  chown "$VELK_SSHD_PASSWORD_USER" "$PWR"
  TMUX_SOCK=$T/tmux.sock
  addr="$VELK_SSHD_PASSWORD_USER@127.0.0.1:$P:$PWR/"
  pane() { tmux -S "$TMUX_SOCK" capture-pane -p -S -200 -t velk; }
  for answer in wrong-answer "$VELK_SSHD_PASSWORD"; do
    rm -f "$T/rc"
    tmux -S "$TMUX_SOCK" new-session -d -s velk -x 200 -y 50 \
      "HOME='$HOME' '$BIN' sync '$T/src/' '$addr'; echo \$? >'$T/rc'; sleep 30"
    for _ in $(seq 1 100); do
      pane | grep -q "password:" && break
      sleep 0.1
    done
    tmux -S "$TMUX_SOCK" send-keys -t velk "$answer" Enter
    for _ in $(seq 1 100); do
      [ -s "$T/rc" ] && break
      sleep 0.1
    done
    pane >"$T/screen"
    tmux -S "$TMUX_SOCK" kill-session -t velk
    cat "$T/screen"
    # Asked once, and the typed answer was not echoed.
    [ "$(grep -c "$VELK_SSHD_PASSWORD_USER@127.0.0.1's password:" "$T/screen")" -eq 1 ]
    ! grep -qF "$answer" "$T/screen"
    if [ "$answer" = wrong-answer ]; then
      [ "$(cat "$T/rc")" -eq 1 ]
    else
      [ "$(cat "$T/rc")" -eq 0 ]
      diff -r "$T/src" "$PWR"
    fi
  done
}

@test "no terminal and no working key: a clear error, no prompt, exit 1" {
  home_with password
  make_src "$T/src"
  run bash -c "setsid '$BIN' sync '$T/src/' '$VELK_SSHD_PASSWORD_USER@127.0.0.1:$P:$R/x/' </dev/null"
  echo "$output"
  [ "$status" -eq 1 ]
  grep -q "no terminal" <<<"$output"
  ! grep -q "password: " <<<"$output"
}
