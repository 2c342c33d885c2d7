#!/usr/bin/env bash
# The library must fit the controller's flash budget once stripped.
#   check_size.sh LIBRARY STRIP BUDGET_BYTES
set -euo pipefail
lib=$1 strip=$2 budget=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$strip" -o "$work/stripped.so" "$lib"
size=$(stat -c %s "$work/stripped.so")
echo "stripped size: $size bytes ($((size / 1024)) KiB), budget $budget bytes"
if [ "$size" -gt "$budget" ]; then
    echo "FAIL: the stripped library exceeds its budget by $((size - budget)) bytes"
    exit 1
fi
