#!/usr/bin/env bash
# A throw-away OpenSSH sshd on loopback (127.0.0.1 and ::1) for the SFTP tests,
# with its own host keys, client keys, known_hosts files and an ssh-agent.
# Usage: sshd.sh start DIR | stop DIR. Everything lives in DIR; DIR/env holds
# the VELK_SSHD_* variables the tests read.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=../lib.sh
. "$here/lib.sh"

cmd=${1:?usage: sshd.sh start|stop DIR}
dir=${2:?usage: sshd.sh start|stop DIR}
dir=$(cd "$dir" && pwd)

# The password user: a dedicated account so that no real account's password
# is touched. Its password is new for every run.
pwuser=velktest
pwstate=/var/lib/velk-test-sshd

start() {
  [ -x /usr/sbin/sshd ] || { echo "sshd.sh: /usr/sbin/sshd is missing" >&2; return 1; }
  mkdir -p /run/sshd
  chmod 700 "$dir"
  local port
  port=$(free_port)

  ssh-keygen -q -t ed25519 -N '' -C velk-host -f "$dir/host_ed25519"
  ssh-keygen -q -t rsa -b 3072 -N '' -C velk-host -f "$dir/host_rsa"
  # A host key the server never uses, for "changed key" cases.
  ssh-keygen -q -t ed25519 -N '' -C velk-other -f "$dir/other_host_ed25519"

  # Client keys: ed25519 and RSA for home directories, one only in the agent,
  # one for SSH_PRIVATE_KEY_PATH, one encrypted, one the server does not know.
  ssh-keygen -q -t ed25519 -N '' -C velk-ed25519 -f "$dir/client_ed25519"
  ssh-keygen -q -t rsa -b 3072 -N '' -C velk-rsa -f "$dir/client_rsa"
  ssh-keygen -q -t ed25519 -N '' -C velk-agent -f "$dir/client_agent"
  ssh-keygen -q -t ecdsa -b 256 -N '' -C velk-path -f "$dir/client_path"
  ssh-keygen -q -t ed25519 -N 'not-this' -C velk-encrypted -f "$dir/client_encrypted"
  ssh-keygen -q -t ed25519 -N '' -C velk-unknown -f "$dir/client_unknown"
  cat "$dir"/client_{ed25519,rsa,agent,path,encrypted}.pub >"$dir/authorized_keys"

  # known_hosts: plain "[host]:port key" lines for both addresses and both
  # host keys, a hashed copy, and one that lists a different key.
  : >"$dir/known_hosts"
  local h k
  for h in 127.0.0.1 ::1; do
    for k in host_ed25519 host_rsa; do
      echo "[$h]:$port $(cut -d' ' -f1,2 "$dir/$k.pub")" >>"$dir/known_hosts"
    done
  done
  cp "$dir/known_hosts" "$dir/known_hosts_hashed"
  ssh-keygen -q -H -f "$dir/known_hosts_hashed" >/dev/null 2>&1
  rm -f "$dir/known_hosts_hashed.old"
  : >"$dir/known_hosts_changed"
  for h in 127.0.0.1 ::1; do
    echo "[$h]:$port $(cut -d' ' -f1,2 "$dir/other_host_ed25519.pub")" >>"$dir/known_hosts_changed"
  done

  # The password user and its password are made once per machine and kept
  # in a root-only file, so that test runs side by side agree on them. The
  # account has no shell: it can only use SFTP.
  local pw
  mkdir -p "$pwstate"
  chmod 700 "$pwstate"
  exec 9>"$pwstate/lock"
  flock 9
  if ! getent passwd "$pwuser" >/dev/null; then
    useradd -M -d /nonexistent -s /usr/sbin/nologin "$pwuser"
    rm -f "$pwstate/password"
  elif [ "$(getent passwd "$pwuser" | cut -d: -f7)" != /usr/sbin/nologin ]; then
    usermod -s /usr/sbin/nologin "$pwuser"
  fi
  if [ ! -s "$pwstate/password" ]; then
    (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=' | head -c 20 >"$pwstate/password")
    echo "$pwuser:$(cat "$pwstate/password")" | chpasswd
  fi
  pw=$(cat "$pwstate/password")
  flock -u 9
  exec 9>&-
  # A directory the password user may write into (DIR itself stays private).
  local pwhome
  pwhome=$(mktemp -d /tmp/velk-sftp-pw.XXXXXX)
  chmod 755 "$pwhome"
  chown "$pwuser" "$pwhome"
  echo "$pwhome" >"$dir/pwhome.path"

  cat >"$dir/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
ListenAddress ::1
HostKey $dir/host_ed25519
HostKey $dir/host_rsa
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
PidFile $dir/sshd.pid
Subsystem sftp internal-sftp
LogLevel VERBOSE
MaxStartups 10:30:100
MaxAuthTries 10
EOF

  /usr/sbin/sshd -t -f "$dir/sshd_config"
  /usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log"
  local i pid=""
  for ((i = 0; i < 100; i++)); do
    if [ -s "$dir/sshd.pid" ]; then pid=$(cat "$dir/sshd.pid"); break; fi
    sleep 0.1
  done
  [ -n "$pid" ] || { echo "sshd.sh: sshd wrote no pid file" >&2; return 1; }
  wait_port "$port" "$pid" 30 || { echo "sshd.sh: sshd does not listen on $port" >&2; return 1; }

  # The agent holds the key that exists nowhere else.
  ssh-agent -a "$dir/agent.sock" -s >"$dir/agent.out"
  sed -n 's/^SSH_AGENT_PID=\([0-9]*\);.*/\1/p' "$dir/agent.out" >"$dir/agent.pid"
  SSH_AUTH_SOCK="$dir/agent.sock" ssh-add -q "$dir/client_agent" 2>/dev/null

  cat >"$dir/env" <<EOF
VELK_SSHD_PORT=$port
VELK_SSHD_USER=root
VELK_SSHD_DIR=$dir
VELK_SSHD_KNOWN_HOSTS=$dir/known_hosts
VELK_SSHD_KNOWN_HOSTS_HASHED=$dir/known_hosts_hashed
VELK_SSHD_KNOWN_HOSTS_CHANGED=$dir/known_hosts_changed
VELK_SSHD_KEY_ED25519=$dir/client_ed25519
VELK_SSHD_KEY_RSA=$dir/client_rsa
VELK_SSHD_KEY_PATH=$dir/client_path
VELK_SSHD_KEY_ENCRYPTED=$dir/client_encrypted
VELK_SSHD_KEY_UNKNOWN=$dir/client_unknown
VELK_SSHD_AGENT_SOCK=$dir/agent.sock
VELK_SSHD_PASSWORD_USER=$pwuser
VELK_SSHD_PASSWORD=$pw
VELK_SSHD_PASSWORD_DIR=$pwhome
VELK_SSHD_LOG=$dir/sshd.log
EOF
}

stop() {
  stop_pidfile "$dir/agent.pid"
  stop_pidfile "$dir/sshd.pid"
  rm -f "$dir/agent.sock"
  if [ -f "$dir/pwhome.path" ]; then
    case "$(cat "$dir/pwhome.path")" in /tmp/velk-sftp-pw.*) rm -rf "$(cat "$dir/pwhome.path")" ;; esac
    rm -f "$dir/pwhome.path"
  fi
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: sshd.sh start|stop DIR" >&2; exit 2 ;;
esac
