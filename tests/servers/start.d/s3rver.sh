#!/usr/bin/env bash
# s3rver (pinned in package-lock.json), twice: over plain HTTP, and over
# HTTPS with a self-signed certificate for localhost and 127.0.0.1. It does
# not check signatures. Writes VELK_S3RVER_ENDPOINT, VELK_S3RVER_TLS_ENDPOINT,
# VELK_S3RVER_CA (the certificate), VELK_S3RVER_AK and VELK_S3RVER_SK.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=../lib.sh
. "$here/lib.sh"
cmd=${1:?start|stop}
dir=${2:?run dir}
bin="$here/node_modules/.bin/s3rver"

case "$cmd" in
start)
  if [ ! -x "$bin" ]; then
    echo "s3rver: $bin is missing (run scripts/setup, which runs npm ci in tests/servers)" >&2
    exit 1
  fi
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >"$dir/openssl.log" 2>&1
  mkdir -p "$dir/data" "$dir/data-tls"
  port=$(free_port)
  "$bin" --silent --address 127.0.0.1 --port "$port" --directory "$dir/data" >"$dir/s3rver.log" 2>&1 &
  echo $! >"$dir/s3rver.pid"
  tport=$(free_port)
  "$bin" --silent --address 127.0.0.1 --port "$tport" --directory "$dir/data-tls" \
    --key "$dir/key.pem" --cert "$dir/cert.pem" >"$dir/s3rver-tls.log" 2>&1 &
  echo $! >"$dir/s3rver-tls.pid"
  if ! wait_port "$port" "$(cat "$dir/s3rver.pid")" 30; then
    echo "s3rver: not listening on 127.0.0.1:$port" >&2
    exit 1
  fi
  if ! wait_port "$tport" "$(cat "$dir/s3rver-tls.pid")" 30; then
    echo "s3rver: TLS instance not listening on 127.0.0.1:$tport" >&2
    exit 1
  fi
  {
    echo "VELK_S3RVER_ENDPOINT=127.0.0.1:$port"
    echo "VELK_S3RVER_TLS_ENDPOINT=localhost:$tport"
    echo "VELK_S3RVER_CA=$dir/cert.pem"
    echo "VELK_S3RVER_AK=S3RVER"
    echo "VELK_S3RVER_SK=S3RVER"
  } >"$dir/env"
  ;;
stop)
  stop_pidfile "$dir/s3rver.pid"
  stop_pidfile "$dir/s3rver-tls.pid"
  ;;
esac
