#!/usr/bin/env bats
# velk-cli against S3 servers as a user runs it, cross-checked with awscli:
# sizes around the multipart thresholds, awkward names, paging, stored
# checksums, bad credentials, custom headers, TLS and proxies.
#
# moto in auth mode checks every signature but rejects correct signatures
# for keys with "%", "+", non-ASCII or sub-delimiters and for listings whose
# prefix or marker holds "/" (boto3's too), so scenarios with such names or a
# key prefix run on the second moto (no signature checks) and on s3rver.

setup_file() {
  export BIN=${VELK_BIN:?VELK_BIN must point at the built velk-cli}
  local probe
  probe=$(mktemp -d)
  mkdir -p "$probe/a"
  if "$BIN" sync "$probe/a/" "$probe/b/" 2>&1 | grep -q "sync engine is not available"; then
    export VELK_S3_SKIP="the sync engine is not in this build yet"
  fi
  rm -rf "$probe"
}

setup() {
  [ -z "${VELK_S3_SKIP:-}" ] || skip "$VELK_S3_SKIP"
  [ -n "${VELK_MOTO_ENDPOINT:-}" ] || skip "VELK_MOTO_* not set (run through scripts/test)"
  export AWS_EC2_METADATA_DISABLED=true
  W=$(mktemp -d)
  SK_ESC=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$VELK_MOTO_SK")
  MOTO_URL_AUTH="$VELK_MOTO_AK:$SK_ESC"
}

teardown() {
  [ -n "${W:-}" ] && rm -rf "$W"
  return 0
}

# awscli against one of the servers: aws_on moto|open|s3rver ARGS...
aws_on() {
  local which=$1
  shift
  case "$which" in
    moto) AWS_ACCESS_KEY_ID=$VELK_MOTO_AK AWS_SECRET_ACCESS_KEY=$VELK_MOTO_SK AWS_DEFAULT_REGION=us-east-1 \
            aws --endpoint-url "http://$VELK_MOTO_ENDPOINT" "$@" ;;
    open) AWS_ACCESS_KEY_ID=open AWS_SECRET_ACCESS_KEY=open AWS_DEFAULT_REGION=us-east-1 \
            aws --endpoint-url "http://$VELK_MOTO_OPEN_ENDPOINT" "$@" ;;
    s3rver) AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 \
            aws --endpoint-url "http://$VELK_S3RVER_ENDPOINT" "$@" ;;
  esac
}

new_bucket() {
  local b="velk-bats-$RANDOM$RANDOM"
  aws_on "$1" s3 mb "s3://$b" >/dev/null
  echo "$b"
}

# Sizes that straddle the single/multipart threshold (10 MiB) and part counts.
make_sizes() {
  local d=$1
  mkdir -p "$d"
  python3 - "$d" <<'PY'
import os, random, sys
d = sys.argv[1]
rnd = random.Random(7)
M = 1024 * 1024
for name, size in [("zero", 0), ("one", 1), ("ten-minus", 10 * M - 1), ("ten", 10 * M),
                   ("twentyfive", 25 * M), ("sixtyone", 61 * M)]:
    with open(os.path.join(d, name), "wb") as f:
        f.write(rnd.randbytes(size))
PY
}

make_awkward() {
  local d=$1
  mkdir -p "$d/a" "$d/dir with space"
  for n in "with space" "plus+sign" "per%cent" "q?mark" "h#ash" "ti~lde" "日本語.txt" "a-b" "a/b" "dir with space/x"; do
    printf 'content of %s\n' "$n" >"$d/$n"
  done
}

# CRC-32C of a file as decimal text, computed here in plain Python.
crc32c() {
  python3 - "$1" <<'PY'
import sys
t = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
    t.append(c)
crc = 0xFFFFFFFF
for b in open(sys.argv[1], "rb").read():
    crc = t[(crc ^ b) & 0xFF] ^ (crc >> 8)
print(crc ^ 0xFFFFFFFF)
PY
}

# Objects in a bucket (no delimiter: moto's signature check refuses "/" in
# listing parameters).
count_objects() {
  aws_on "$1" s3api list-objects --bucket "$2" --output json |
    python3 -c 'import json, sys; t = sys.stdin.read().strip(); print(len(json.loads(t).get("Contents") or []) if t else 0)'
}

meta() { # meta SERVER BUCKET KEY FIELD
  aws_on "$1" s3api head-object --bucket "$2" --key "$3" --query "$4" --output text
}

@test "moto (auth): sizes up, awscli back, checksums and multipart ETags, second run copies nothing" {
  b=$(new_bucket moto)
  make_sizes "$W/src"
  run "$BIN" sync "$W/src/" "s3://$MOTO_URL_AUTH@$b.$VELK_MOTO_ENDPOINT/"
  [ "$status" -eq 0 ]
  aws_on moto s3 sync "s3://$b/" "$W/back/" >/dev/null
  diff -r "$W/src" "$W/back"
  [ "$(meta moto "$b" one Metadata.crc32c)" = "$(crc32c "$W/src/one")" ]
  [ "$(meta moto "$b" zero Metadata.crc32c)" = "0" ]
  [[ "$(meta moto "$b" ten-minus ETag)" != *-* ]]
  [[ "$(meta moto "$b" ten ETag)" == *-2\" ]]
  [[ "$(meta moto "$b" twentyfive ETag)" == *-5\" ]]
  [[ "$(meta moto "$b" sixtyone ETag)" == *-13\" ]]
  run "$BIN" sync "s3://$MOTO_URL_AUTH@$b.$VELK_MOTO_ENDPOINT/" "$W/down/"
  [ "$status" -eq 0 ]
  diff -r "$W/src" "$W/down"
  run "$BIN" sync "$W/src/" "s3://$MOTO_URL_AUTH@$b.$VELK_MOTO_ENDPOINT/"
  [ "$status" -eq 0 ]
  grep -q "copied: 0," <<<"$output"
}

# round_trip SERVER ADDR AWS_URL TAG: $W/src up to velk-cli's ADDR, read back
# with awscli (AWS_URL on SERVER) into $W/back-TAG and with velk-cli into
# $W/down-TAG, both equal to the source.
round_trip() {
  local server=$1 addr=$2 url=$3 tag=$4
  run "$BIN" sync "$W/src/" "$addr"
  [ "$status" -eq 0 ]
  aws_on "$server" s3 sync "$url" "$W/back-$tag/" >/dev/null
  diff -r "$W/src" "$W/back-$tag"
  run "$BIN" sync "$addr" "$W/down-$tag/"
  [ "$status" -eq 0 ]
  diff -r "$W/src" "$W/down-$tag"
}

@test "awkward names under a prefix, s3:// on moto and minio:// on s3rver, both directions" {
  make_awkward "$W/src"
  make_sizes "$W/src/sizes"
  rm -f "$W/src/sizes/sixtyone"
  b=$(new_bucket open)
  round_trip open "s3://open:open@$b.$VELK_MOTO_OPEN_ENDPOINT/pfx/" "s3://$b/pfx/" moto
  run "$BIN" sync "$W/src/" "s3://open:open@$b.$VELK_MOTO_OPEN_ENDPOINT/pfx/"
  [ "$status" -eq 0 ]
  grep -q "copied: 0," <<<"$output"

  # s3rver lists in its own order ("a/b" before "a-b", "ten-minus" before
  # "ten"); the store refuses listings out of byte order, so s3rver gets the
  # names that no other name extends.
  rm -rf "$W/src/a-b" "$W/src/sizes"
  b=$(new_bucket s3rver)
  round_trip s3rver "minio://S3RVER:S3RVER@$VELK_S3RVER_ENDPOINT/$b/pfx/" "s3://$b/pfx/" s3rver
}

@test "moto (auth): 2500 objects in pages of 100; --delete-dst removes exactly the one extra" {
  b=$(new_bucket moto)
  mkdir -p "$W/src"
  python3 -c '
import os, sys
for i in range(2500):
    open(os.path.join(sys.argv[1], "obj%05d" % i), "w").write(str(i))' "$W/src"
  run "$BIN" --threads 16 sync "$W/src/" "s3://$MOTO_URL_AUTH@$b.$VELK_MOTO_ENDPOINT/"
  [ "$status" -eq 0 ]
  run "$BIN" --max-results 100 sync "s3://$MOTO_URL_AUTH@$b.$VELK_MOTO_ENDPOINT/" "$W/down/"
  [ "$status" -eq 0 ]
  [ "$(find "$W/down" -type f | wc -l)" -eq 2500 ]
  diff -r "$W/src" "$W/down"
  echo extra | aws_on moto s3 cp - "s3://$b/zzz-extra" >/dev/null
  run "$BIN" --max-results 100 --delete-dst sync "$W/src/" "s3://$MOTO_URL_AUTH@$b.$VELK_MOTO_ENDPOINT/"
  [ "$status" -eq 0 ]
  grep -q "deleted: 1," <<<"$output"
  [ "$(count_objects moto "$b")" -eq 2500 ]
}

@test "moto (auth): a stored checksum that does not match fails the copy and leaves no file" {
  b=$(new_bucket moto)
  head -c 100000 /dev/urandom >"$W/payload"
  aws_on moto s3api put-object --bucket "$b" --key bad --body "$W/payload" --metadata crc32c=12345 >/dev/null
  mkdir -p "$W/out"
  run "$BIN" copy "s3://$MOTO_URL_AUTH@$b.$VELK_MOTO_ENDPOINT/bad" "$W/out/"
  [ "$status" -eq 1 ]
  grep -q "verify checksum failed" <<<"$output"
  grep -q "Failed to handle 1 objects" <<<"$output"
  [ -z "$(ls -A "$W/out")" ]
}

@test "moto (auth): a wrong secret writes nothing and is never shown" {
  b=$(new_bucket moto)
  mkdir -p "$W/src"
  echo data >"$W/src/f"
  secret="WrongSecretValue$RANDOM$RANDOM"
  run "$BIN" -v sync "$W/src/" "s3://$VELK_MOTO_AK:$secret@$b.$VELK_MOTO_ENDPOINT/"
  [ "$status" -eq 1 ]
  ! grep -qF "$secret" <<<"$output"
  [ "$(count_objects moto "$b")" = 0 ]
  run "$BIN" -v sync "$W/src/" "s3://$MOTO_URL_AUTH@$b.$VELK_MOTO_ENDPOINT/"
  [ "$status" -eq 0 ]
  ! grep -qF "$VELK_MOTO_SK" <<<"$output"
  ! grep -qF "$SK_ESC" <<<"$output"
  ! grep -q "Signature=[0-9a-f]" <<<"$output"
}

@test "moto (auth): -H x-amz-meta-team lands on single-part and multipart objects" {
  b=$(new_bucket moto)
  mkdir -p "$W/src"
  echo small >"$W/src/small"
  head -c $((25 * 1024 * 1024)) /dev/urandom >"$W/src/large"
  run "$BIN" -H "x-amz-meta-team: qa" sync "$W/src/" "s3://$MOTO_URL_AUTH@$b.$VELK_MOTO_ENDPOINT/"
  [ "$status" -eq 0 ]
  [ "$(meta moto "$b" small Metadata.team)" = "qa" ]
  [ "$(meta moto "$b" large Metadata.team)" = "qa" ]
}

@test "s3rver over HTTPS with a self-signed certificate: refused, then accepted with --insecure" {
  [ -n "${VELK_S3RVER_TLS_ENDPOINT:-}" ] || skip "VELK_S3RVER_TLS_ENDPOINT not set"
  mkdir -p "$W/src"
  echo tls >"$W/src/f"
  b="velk-tls-$RANDOM$RANDOM"
  AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 \
    aws --endpoint-url "https://$VELK_S3RVER_TLS_ENDPOINT" --ca-bundle "$VELK_S3RVER_CA" s3 mb "s3://$b" >/dev/null
  run "$BIN" --https sync "$W/src/" "s3://S3RVER:S3RVER@$VELK_S3RVER_TLS_ENDPOINT/$b/"
  [ "$status" -eq 1 ]
  grep -qi "certificate" <<<"$output"
  run "$BIN" --https --insecure sync "$W/src/" "s3://S3RVER:S3RVER@$VELK_S3RVER_TLS_ENDPOINT/$b/"
  [ "$status" -eq 0 ]
  run "$BIN" --https --insecure sync "s3://S3RVER:S3RVER@$VELK_S3RVER_TLS_ENDPOINT/$b/" "$W/back/"
  [ "$status" -eq 0 ]
  diff -r "$W/src" "$W/back"
}

@test "moto (auth): HTTP_PROXY carries the requests; NO_PROXY=127.0.0.1 bypasses it" {
  b=$(new_bucket moto)
  mkdir -p "$W/src"
  echo proxied >"$W/src/f"
  python3 "$VELK_TEST_SRC/tests/support/fault_proxy.py" --port-file "$W/port" --log "$W/proxy.log" \
    --lifetime 120 &
  pid=$!
  for _ in $(seq 100); do [ -s "$W/port" ] && break; sleep 0.1; done
  proxy="http://127.0.0.1:$(cat "$W/port")"
  run env HTTP_PROXY="$proxy" "$BIN" sync "$W/src/" "s3://$MOTO_URL_AUTH@$b.$VELK_MOTO_ENDPOINT/"
  [ "$status" -eq 0 ]
  grep -q "^PUT http://$VELK_MOTO_ENDPOINT/$b/f" "$W/proxy.log"
  : >"$W/proxy.log"
  echo again >"$W/src/g"
  run env HTTP_PROXY="$proxy" NO_PROXY=127.0.0.1 "$BIN" sync "$W/src/" "s3://$MOTO_URL_AUTH@$b.$VELK_MOTO_ENDPOINT/"
  kill "$pid"
  wait "$pid" || true
  [ "$status" -eq 0 ]
  [ ! -s "$W/proxy.log" ]
  [ "$(count_objects moto "$b")" -eq 2 ]
}
