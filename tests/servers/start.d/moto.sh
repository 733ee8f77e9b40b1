#!/usr/bin/env bash
# moto's S3 server, twice. In auth mode (VELK_MOTO_ENDPOINT, VELK_MOTO_AK,
# VELK_MOTO_SK) every request after the set-up requests (an IAM user, its
# access key and an allow-all policy) has its SigV4 signature checked. moto
# 5.2 checks signatures against its own re-encoding of the URL, so requests
# whose path holds "%", "+", non-ASCII or sub-delimiters, or whose query
# values hold "/", fail there for every client (boto3 included); the second
# instance (VELK_MOTO_OPEN_ENDPOINT) checks no signatures and serves those.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=../lib.sh
. "$here/lib.sh"
cmd=${1:?start|stop}
dir=${2:?run dir}

case "$cmd" in
start)
  if ! python3 -c 'import moto, boto3' 2>"$dir/import.log"; then
    echo "moto: python3 cannot import moto and boto3 (needed for the S3 tests):" >&2
    cat "$dir/import.log" >&2
    exit 1
  fi
  port=$(free_port)
  # The three set-up calls below are the only unauthenticated ones.
  (cd "$dir" && INITIAL_NO_AUTH_ACTION_COUNT=3 exec python3 -m moto.server -H 127.0.0.1 -p "$port" \
      >"$dir/moto.log" 2>&1) &
  echo $! >"$dir/moto.pid"
  if ! wait_port "$port" "$(cat "$dir/moto.pid")" 60; then
    echo "moto: not listening on 127.0.0.1:$port" >&2
    exit 1
  fi
  creds=$(timeout 60 python3 - "$port" <<'PY'
import json, sys, boto3
port = sys.argv[1]
iam = boto3.client("iam", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                   aws_access_key_id="setup", aws_secret_access_key="setup")
iam.create_user(UserName="velk")
key = iam.create_access_key(UserName="velk")["AccessKey"]
iam.put_user_policy(UserName="velk", PolicyName="all", PolicyDocument=json.dumps(
    {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
print(key["AccessKeyId"], key["SecretAccessKey"])
PY
)
  read -r ak sk <<<"$creds"
  oport=$(free_port)
  (cd "$dir" && exec python3 -m moto.server -H 127.0.0.1 -p "$oport" >"$dir/moto-open.log" 2>&1) &
  echo $! >"$dir/moto-open.pid"
  if ! wait_port "$oport" "$(cat "$dir/moto-open.pid")" 60; then
    echo "moto: open instance not listening on 127.0.0.1:$oport" >&2
    exit 1
  fi
  {
    echo "VELK_MOTO_OPEN_ENDPOINT=127.0.0.1:$oport"
    echo "VELK_MOTO_ENDPOINT=127.0.0.1:$port"
    echo "VELK_MOTO_AK=$ak"
    echo "VELK_MOTO_SK=$sk"
  } >"$dir/env"
  ;;
stop)
  stop_pidfile "$dir/moto.pid"
  stop_pidfile "$dir/moto-open.pid"
  ;;
esac
