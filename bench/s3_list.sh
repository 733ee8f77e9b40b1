#!/usr/bin/env bash
# Listing 100k keys on moto (the instance without signature checks): velk-cli
# compares the bucket with an empty local directory in a dry run (listing and
# merge, nothing copied), against `rclone lsf` and `aws s3 ls --recursive`.
# Every run must account for all keys.
# Usage: bench/s3_list.sh   (BENCH_KEYS=100000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
KEYS=${BENCH_KEYS:-100000}
bench_servers list
export AWS_ACCESS_KEY_ID=velkbench AWS_SECRET_ACCESS_KEY=velkbench AWS_DEFAULT_REGION=us-east-1
MOTO=$VELK_MOTO_OPEN_ENDPOINT
export RCLONE_CONFIG_MOTO_TYPE=s3 RCLONE_CONFIG_MOTO_PROVIDER=Other RCLONE_CONFIG_MOTO_REGION=us-east-1
export RCLONE_CONFIG_MOTO_ACCESS_KEY_ID=velkbench RCLONE_CONFIG_MOTO_SECRET_ACCESS_KEY=velkbench
export RCLONE_CONFIG_MOTO_ENDPOINT="http://$MOTO" RCLONE_CONFIG_MOTO_FORCE_PATH_STYLE=true
AWSE="aws --endpoint-url http://$MOTO"

echo "bench: uploading $KEYS empty-ish keys" >&2
bench_files "$W/keys" "$KEYS" 100 1 16 5
$AWSE s3 mb s3://velk-list >/dev/null
"$VELK" -q --threads 32 sync "$W/keys/" "s3://velkbench:velkbench@velk-list.$MOTO/" >/dev/null
mkdir -p "$W/empty"

bench_scenario "s3 list ${KEYS} keys"
# A dry run logs one "Will copy" line per key: the count checks the listing.
bench_tool velk "" "DISPLAY_PROGRESSBAR=false '$VELK' --dryrun --threads 10 copy s3://velkbench:velkbench@velk-list.$MOTO/ '$W/empty/' 2>'$W/v.log'" \
  "[ \$(grep -c 'Will copy' '$W/v.log') = $KEYS ]"
bench_tool rclone "" "env -u AWS_CA_BUNDLE rclone lsf -R --files-only moto:velk-list >'$W/r.txt'" "[ \$(wc -l <'$W/r.txt') = $KEYS ]"
bench_tool aws "" "$AWSE s3 ls --recursive s3://velk-list/ >'$W/a.txt'" "[ \$(wc -l <'$W/a.txt') = $KEYS ]"
bench_run
