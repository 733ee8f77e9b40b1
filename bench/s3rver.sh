#!/usr/bin/env bash
# One 1 GiB object up and down on s3rver: the same pair as s3.sh, on a server
# whose cost per ranged read does not grow with the object's size (moto reads
# the whole object for every range, which makes any client that downloads in
# ranges, velk-cli and aws alike, pay about a second per 10 MiB there).
# velk-cli against rclone and `aws s3 cp`.
# Usage: bench/s3rver.sh   (BENCH_THREADS=8, BENCH_ROUNDS=3; data under /dev/shm)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
T=${BENCH_THREADS:-8}
bench_servers s3rver
EP=$VELK_S3RVER_ENDPOINT
export AWS_ACCESS_KEY_ID=$VELK_S3RVER_AK AWS_SECRET_ACCESS_KEY=$VELK_S3RVER_SK AWS_DEFAULT_REGION=us-east-1
export AWS_CONFIG_FILE="$W/aws-config"
printf '[default]\ns3 =\n  max_concurrent_requests = %s\n' "$T" >"$AWS_CONFIG_FILE"
export RCLONE_CONFIG_S3RVER_TYPE=s3 RCLONE_CONFIG_S3RVER_PROVIDER=Other RCLONE_CONFIG_S3RVER_REGION=us-east-1
export RCLONE_CONFIG_S3RVER_ACCESS_KEY_ID=$VELK_S3RVER_AK RCLONE_CONFIG_S3RVER_SECRET_ACCESS_KEY=$VELK_S3RVER_SK
export RCLONE_CONFIG_S3RVER_ENDPOINT="http://$EP" RCLONE_CONFIG_S3RVER_FORCE_PATH_STYLE=true
AUTH="$VELK_S3RVER_AK:$VELK_S3RVER_SK"
export EP AUTH W T
export VELK="$VELK -q"
vlog='>>$W/velk.log 2>&1'
AWSE="aws --endpoint-url http://$EP"
export AWSE

mkdir -p "$W/big"
bench_big_file "$W/big/big.bin"

newb='b=velkb$RANDOM$RANDOM; echo $b >$W/bucket; $AWSE s3 mb s3://$b >/dev/null'
bkt='$(cat $W/bucket)'
# Each upload goes to a fresh bucket; the old one is removed first so that
# s3rver's directory does not fill the disk.
drop='[ -s $W/bucket ] && $AWSE s3 rb --force s3://$(cat $W/bucket) >/dev/null 2>&1; '
$AWSE s3 mb s3://velk-src-big >/dev/null
$AWSE s3 cp "$W/big/big.bin" s3://velk-src-big/big.bin >/dev/null
size="[ \"\$(\$AWSE s3api head-object --bucket $bkt --key big.bin --query ContentLength)\" = 1073741824 ]"

bench_scenario "s3rver up 1 GiB"
bench_tool velk "$drop$newb" "\$VELK --threads \$T sync \$W/big/ s3://\$AUTH@$bkt.\$EP/ $vlog" "$size"
bench_tool rclone "$drop$newb" "env -u AWS_CA_BUNDLE rclone copy --transfers \$T \$W/big s3rver:$bkt" "$size"
bench_tool aws "$drop$newb" "\$AWSE s3 cp --recursive --quiet \$W/big s3://$bkt/" "$size"
bench_run

bench_scenario "s3rver down 1 GiB"
bench_tool velk "rm -rf \$W/out" "\$VELK --threads \$T sync s3://\$AUTH@velk-src-big.\$EP/ \$W/out/ $vlog" "cmp \$W/big/big.bin \$W/out/big.bin"
bench_tool rclone "rm -rf \$W/out" "env -u AWS_CA_BUNDLE rclone copy --transfers \$T s3rver:velk-src-big \$W/out" "cmp \$W/big/big.bin \$W/out/big.bin"
bench_tool aws "rm -rf \$W/out" "\$AWSE s3 cp --recursive --quiet s3://velk-src-big/ \$W/out/" "cmp \$W/big/big.bin \$W/out/big.bin"
bench_run
