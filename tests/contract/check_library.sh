#!/usr/bin/env bash
# The device library as the controller loads it: named dependencies, the one
# exported entry, and the symbols it leaves to the loading process.
#   check_library.sh LIBRARY [READELF]
set -euo pipefail
lib=$1
readelf=${2:-readelf}
[ -n "$readelf" ] || readelf=readelf
fail=0
problem() { echo "FAIL: $*"; fail=1; }

[ "$(basename "$lib")" = mirovantpowermeter.so ] || problem "file is named $(basename "$lib"), not mirovantpowermeter.so"

needed=$("$readelf" -d -W "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: $(echo $needed)"
for n in $needed; do
    case "$n" in
        libstdc++.so.*|libm.so.*|libgcc_s.so.*|libc.so.*|libc.so) ;;  # libc.so: musl
        *) problem "depends on $n; only the system run-time libraries may be named" ;;
    esac
done
grep -Eqx 'libc\.so(\.[0-9]+)?' <<<"$needed" || problem "libc is not among the dependencies"
grep -q '^libstdc++' <<<"$needed" || problem "libstdc++ is not among the dependencies"

syms=$("$readelf" --dyn-syms -W "$lib" | awk 'NR > 3 && NF >= 8 {print $4, $5, $6, $7, $8}')
# TYPE BIND VIS NDX NAME. Checks read it from a here-string: a pipe into
# "grep -q" that stops reading at its match kills the writer with SIGPIPE,
# and pipefail would report a pass as a failure.
grep -Eq '^FUNC GLOBAL DEFAULT [0-9]+ get_providers$' <<<"$syms" ||
    problem "get_providers is not exported as a plain, defined, default-visibility function"
plain=$(awk '$4 != "UND" && $1 == "FUNC" && $5 !~ /^_Z/ && $5 !~ /^_(init|fini)$/ {print $5}' <<<"$syms" | sort -u)
[ "$plain" = get_providers ] || problem "exported unmangled functions are '$(echo $plain)', not just get_providers"

# The host converts providers (and may convert devices) by their run-time
# type information, so it must stay visible.
for t in 8Provider 20KvelSPDeviceProvider 26MirovantPowerMeterProvider 18MirovantPowerMeter \
         13UniDataDeviceI25MirovantPowerMeter_Data_t8SPModbusLi5156EE; do
    awk -v s="_ZTI$t" '$1 == "OBJECT" && $3 == "DEFAULT" && $4 != "UND" && $5 == s {found=1} END {exit !found}' <<<"$syms" ||
        problem "the type information _ZTI$t is not exported"
done

# The host framework and jsoncpp come from the loading process.
for s in _ZN11KvelVDevice6SendSPEiPKhjb _ZN4Json5ValueC1Ed _Z9get_ttime; do
    awk -v s="$s" '$4 == "UND" && index($5, s) == 1 {found=1} END {exit !found}' <<<"$syms" ||
        problem "expected $s to stay undefined"
done
awk '$4 != "UND" && $5 ~ /^_ZN4Json/ {found=1} END {exit !found}' <<<"$syms" &&
    problem "the library defines jsoncpp symbols of its own"

[ $fail = 0 ] && echo "library interface ok"
exit $fail
