#!/usr/bin/env bash
# local <-> S3 on one moto (the instance without signature checks: rclone and
# awscli list with "/" delimiters, which moto's checker refuses for every
# client): one 1 GiB object
# up and down, and 10000 objects of 64 KiB up and down; velk-cli against
# rclone (S3 remote from RCLONE_CONFIG_* variables, --transfers = threads)
# and `aws s3 cp --recursive` (max_concurrent_requests = threads). Then the
# memory check of a 1 GiB download with --threads 1 and 8.
# Usage: bench/s3.sh   (BENCH_THREADS=8, BENCH_ROUNDS=3; data under /dev/shm)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
T=${BENCH_THREADS:-8}
bench_servers s3
MOTO=$VELK_MOTO_OPEN_ENDPOINT
export AWS_ACCESS_KEY_ID=velkbench AWS_SECRET_ACCESS_KEY=velkbench AWS_DEFAULT_REGION=us-east-1
export AWS_CONFIG_FILE="$W/aws-config"
printf '[default]\ns3 =\n  max_concurrent_requests = %s\n' "$T" >"$AWS_CONFIG_FILE"
# rclone 1.60 cannot take AWS_CA_BUNDLE (set on some machines) with its own transport.
export RCLONE_CONFIG_MOTO_TYPE=s3 RCLONE_CONFIG_MOTO_PROVIDER=Other RCLONE_CONFIG_MOTO_REGION=us-east-1
export RCLONE_CONFIG_MOTO_ACCESS_KEY_ID=velkbench RCLONE_CONFIG_MOTO_SECRET_ACCESS_KEY=velkbench
export RCLONE_CONFIG_MOTO_ENDPOINT="http://$MOTO" RCLONE_CONFIG_MOTO_FORCE_PATH_STYLE=true
export EP="$MOTO" AUTH="velkbench:velkbench" W T
# velk-cli's own log lines are kept for the report of a failed run.
export VELK="$VELK -q"
vlog='>>$W/velk.log 2>&1'
AWSE="aws --endpoint-url http://$MOTO"
export AWSE

mkdir -p "$W/big" "$W/small"
bench_big_file "$W/big/big.bin"
python3 - "$W/small" <<'PY'
import os, random, sys
rnd = random.Random(12)
blob = rnd.randbytes(64 * 1024 + 10000)
for i in range(10000):
    off = rnd.randint(0, 10000)
    with open(os.path.join(sys.argv[1], "f%05d.bin" % i), "wb") as f:
        f.write(blob[off:off + 64 * 1024])
PY

# A fresh bucket name per timed run, in $W/bucket.
newb='b=velkb$RANDOM$RANDOM; echo $b >$W/bucket; $AWSE s3 mb s3://$b >/dev/null'
bkt='$(cat $W/bucket)'
$AWSE s3 mb s3://velk-src-big >/dev/null
$AWSE s3 cp "$W/big/big.bin" s3://velk-src-big/big.bin >/dev/null
$AWSE s3 mb s3://velk-src-small >/dev/null
$AWSE s3 cp --recursive --quiet "$W/small" s3://velk-src-small/

bench_scenario "s3 up 1 GiB"
bench_tool velk "$newb" "\$VELK --threads \$T sync \$W/big/ s3://\$AUTH@$bkt.\$EP/ $vlog" \
  "[ \"\$(\$AWSE s3api head-object --bucket $bkt --key big.bin --query ContentLength)\" = 1073741824 ]"
bench_tool rclone "$newb" "env -u AWS_CA_BUNDLE rclone copy --transfers \$T \$W/big moto:$bkt" \
  "[ \"\$(\$AWSE s3api head-object --bucket $bkt --key big.bin --query ContentLength)\" = 1073741824 ]"
bench_tool aws "$newb" "\$AWSE s3 cp --recursive --quiet \$W/big s3://$bkt/" \
  "[ \"\$(\$AWSE s3api head-object --bucket $bkt --key big.bin --query ContentLength)\" = 1073741824 ]"
bench_run

bench_scenario "s3 down 1 GiB"
bench_tool velk "rm -rf \$W/out" "\$VELK --threads \$T sync s3://\$AUTH@velk-src-big.\$EP/ \$W/out/ $vlog" "cmp \$W/big/big.bin \$W/out/big.bin"
bench_tool rclone "rm -rf \$W/out" "env -u AWS_CA_BUNDLE rclone copy --transfers \$T moto:velk-src-big \$W/out" "cmp \$W/big/big.bin \$W/out/big.bin"
bench_tool aws "rm -rf \$W/out" "\$AWSE s3 cp --recursive --quiet s3://velk-src-big/ \$W/out/" "cmp \$W/big/big.bin \$W/out/big.bin"
bench_run

bench_scenario "s3 up 10k x 64 KiB"
count="[ \"\$(\$AWSE s3 ls s3://$bkt/ | wc -l)\" = 10000 ]"
bench_tool velk "$newb" "\$VELK --threads \$T sync \$W/small/ s3://\$AUTH@$bkt.\$EP/ $vlog" "$count"
bench_tool rclone "$newb" "env -u AWS_CA_BUNDLE rclone copy --transfers \$T \$W/small moto:$bkt" "$count"
bench_tool aws "$newb" "\$AWSE s3 cp --recursive --quiet \$W/small s3://$bkt/" "$count"
bench_run

bench_scenario "s3 down 10k x 64 KiB"
bench_tool velk "rm -rf \$W/out" "\$VELK --threads \$T sync s3://\$AUTH@velk-src-small.\$EP/ \$W/out/ $vlog" "diff -r \$W/small \$W/out"
bench_tool rclone "rm -rf \$W/out" "env -u AWS_CA_BUNDLE rclone copy --transfers \$T moto:velk-src-small \$W/out" "diff -r \$W/small \$W/out"
bench_tool aws "rm -rf \$W/out" "\$AWSE s3 cp --recursive --quiet s3://velk-src-small/ \$W/out/" "diff -r \$W/small \$W/out"
bench_run

# Memory bound of a large download: peak RSS within threads x 16 MiB + 64 MiB.
want=$(sha256sum <"$W/big/big.bin")
for t in 1 8; do
  rm -rf "$W/out"
  /usr/bin/time -f '%M' -o "$W/rss" $VELK --threads "$t" sync "s3://$AUTH@velk-src-big.$EP/" "$W/out/" >/dev/null 2>&1
  got=$(sha256sum <"$W/out/big.bin")
  rss_mib=$(($(cat "$W/rss") / 1024))
  limit=$((t * 16 + 64))
  verdict=ok
  [ "$got" = "$want" ] || verdict="SHA256 DIFFERS"
  ((rss_mib <= limit)) || verdict="$verdict, RSS ABOVE LIMIT"
  echo "s3 down 1 GiB --threads $t: peak RSS ${rss_mib} MiB (limit ${limit} MiB), sha256 $verdict" >&2
done
