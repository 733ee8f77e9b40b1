# Helpers for start.d scripts: free ports, bounded waits, stopping by pid.

# Prints a TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# wait_port PORT PID [SECONDS]: waits until PID (still alive) listens on PORT.
wait_port() {
  local port=$1 pid=$2 secs=${3:-30} i
  for ((i = 0; i < secs * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    # The listener must belong to the process we started (or its children).
    if ss -Hltnp "sport = :$port" 2>/dev/null | grep -q "pid=$pid,\|pid=$(pgrep -P "$pid" | head -n1),"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# stop_pidfile FILE: stops the process whose pid is in FILE, and waits.
stop_pidfile() {
  local f=$1 pid i
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  kill "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$f"; return 0; }
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$f"
}
