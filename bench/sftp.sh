#!/usr/bin/env bash
# local <-> SFTP: one 1 GiB file up and down, and 10k small files up and
# down, velk-cli against OpenSSH sftp (batch mode) and rclone's sftp remote,
# all on one throw-away sshd on loopback with the data on tmpfs.
# Usage: bench/sftp.sh   (BENCH_ROUNDS=N; BENCH_THREADS=N, default 16)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

threads=${BENCH_THREADS:-16}
base=$(mktemp -d /dev/shm/velk-bench-sftp.XXXXXX 2>/dev/null || mktemp -d)
srv=$base/server
mkdir -p "$srv"
cleanup() {
  bash "$BENCH_TOP/tests/servers/start.d/sshd.sh" stop "$srv" || true
  rm -rf "$base"
}
trap cleanup EXIT
bash "$BENCH_TOP/tests/servers/start.d/sshd.sh" start "$srv" >/dev/null
# shellcheck disable=SC1091
. "$srv/env"
P=$VELK_SSHD_PORT

# A private HOME for velk-cli and the OpenSSH client, with the key and the
# server's host key.
export HOME=$base/home
mkdir -p "$HOME/.ssh"
cp "$VELK_SSHD_KEY_ED25519" "$HOME/.ssh/id_ed25519"
cp "$VELK_SSHD_KNOWN_HOSTS" "$HOME/.ssh/known_hosts"
chmod 600 "$HOME/.ssh/"*
unset SSH_AUTH_SOCK SSH_PRIVATE_KEY_PATH
SFTP="sftp -q -b - -P $P -i $VELK_SSHD_KEY_ED25519 -o UserKnownHostsFile=$VELK_SSHD_KNOWN_HOSTS -o BatchMode=yes root@127.0.0.1"
export RCLONE_CONFIG_BENCH_TYPE=sftp RCLONE_CONFIG_BENCH_HOST=127.0.0.1 RCLONE_CONFIG_BENCH_PORT=$P \
  RCLONE_CONFIG_BENCH_USER=root RCLONE_CONFIG_BENCH_KEY_FILE=$VELK_SSHD_KEY_ED25519 \
  RCLONE_CONFIG_BENCH_KNOWN_HOSTS_FILE=$VELK_SSHD_KNOWN_HOSTS \
  RCLONE_CONFIG_BENCH_DISABLE_HASHCHECK=true
RCLONE="rclone --config /dev/null -q --transfers $threads --checkers $threads"
VELKR="$VELK -q -p $threads"
R=$base/remote  # the server's side (same machine)
L=$base/local
mkdir -p "$R" "$L"

# Data: one 1 GiB file, 10k files of 1 B - 8 KiB in 100 directories.
mkdir -p "$L/big" "$R/bigsrc"
python3 -c "
import random, sys
r = random.Random(42)
with open(sys.argv[1], 'wb') as f:
    for _ in range(1024):
        f.write(r.randbytes(1 << 20))" "$L/big/one.bin"
cp "$L/big/one.bin" "$R/bigsrc/one.bin"
bench_files "$L/small" 10000 100 1 8192 7
cp -r "$L/small" "$R/smallsrc"

bench_scenario "sftp 1GiB up"
bench_tool velk "rm -rf $R/up" "$VELKR sync $L/big/ root@127.0.0.1:$P:$R/up/" "cmp $L/big/one.bin $R/up/one.bin"
bench_tool sftp "rm -rf $R/up; mkdir -p $R/up" "echo 'put $L/big/one.bin $R/up/one.bin' | $SFTP" "cmp $L/big/one.bin $R/up/one.bin"
bench_tool rclone "rm -rf $R/up" "$RCLONE copy $L/big/ bench:$R/up/" "cmp $L/big/one.bin $R/up/one.bin"
bench_run

bench_scenario "sftp 1GiB down"
bench_tool velk "rm -rf $L/down" "$VELKR sync root@127.0.0.1:$P:$R/bigsrc/ $L/down/" "cmp $L/big/one.bin $L/down/one.bin"
bench_tool sftp "rm -rf $L/down; mkdir -p $L/down" "echo 'get $R/bigsrc/one.bin $L/down/one.bin' | $SFTP" "cmp $L/big/one.bin $L/down/one.bin"
bench_tool rclone "rm -rf $L/down" "$RCLONE copy bench:$R/bigsrc/ $L/down/" "cmp $L/big/one.bin $L/down/one.bin"
bench_run

bench_scenario "sftp 10k small up"
bench_tool velk "rm -rf $R/sup" "$VELKR sync $L/small/ root@127.0.0.1:$P:$R/sup/" "diff -r $L/small $R/sup"
bench_tool sftp "rm -rf $R/sup; mkdir -p $R/sup" "echo 'put -r $L/small/. $R/sup' | $SFTP" "diff -r $L/small $R/sup"
bench_tool rclone "rm -rf $R/sup" "$RCLONE copy $L/small/ bench:$R/sup/" "diff -r $L/small $R/sup"
bench_run

bench_scenario "sftp 10k small down"
bench_tool velk "rm -rf $L/sdown" "$VELKR sync root@127.0.0.1:$P:$R/smallsrc/ $L/sdown/" "diff -r $L/small $L/sdown"
bench_tool sftp "rm -rf $L/sdown; mkdir -p $L/sdown" "echo 'get -r $R/smallsrc/. $L/sdown' | $SFTP" "diff -r $L/small $L/sdown"
bench_tool rclone "rm -rf $L/sdown" "$RCLONE copy bench:$R/smallsrc/ $L/sdown/" "diff -r $L/small $L/sdown"
bench_run
