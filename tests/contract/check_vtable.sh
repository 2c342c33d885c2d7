#!/usr/bin/env bash
# The host calls into a device through its virtual table, so the meter's
# table must keep the order and the suppliers the host was built with.
#   check_vtable.sh CXX EXPECTED SOURCE_ROOT INCLUDE_DIR... [-- FLAG...]
set -euo pipefail
cxx=$1 expected=$2 root=$3
shift 3
includes=() flags=()
while [ $# -gt 0 ]; do
    if [ "$1" = -- ]; then shift; flags=("$@"); break; fi
    # The compiler's own directories must keep their place in its search.
    case "$1" in /usr/include|/usr/include/) ;; *) includes+=("-isystem" "$1") ;; esac
    shift
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include "meter/mirovant_power_meter.h"\n' > "$work/layout.cpp"
(cd "$work" && "$cxx" -std=c++17 "${flags[@]}" -I "$root" "${includes[@]}" -fdump-lang-class -c layout.cpp -o layout.o)
dump=$(ls "$work"/*.class)
# Entries after the offset-to-top and RTTI slots, without their offsets.
awk '/^Vtable for MirovantPowerMeter$/ {on=1; next} on && /^$/ {exit}
     on && /\(int \(\*\)\(...\)\)/ {sub(/.*\(int \(\*\)\(...\)\)/, ""); if ($0 !~ /^(0|-?[0-9]+|\(& _ZTI.*\))$/) print}' \
    "$dump" > "$work/actual.txt"
if ! [ -s "$work/actual.txt" ]; then
    echo "FAIL: no virtual table for MirovantPowerMeter in $dump"; exit 1
fi
if diff -u "$expected" "$work/actual.txt"; then
    echo "virtual table order ok ($(wc -l < "$work/actual.txt") entries)"
else
    echo "FAIL: the virtual table of MirovantPowerMeter differs from the host's (above: - expected, + built)"
    exit 1
fi
