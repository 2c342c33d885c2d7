#!/usr/bin/env bash
# bench-host as installed: `cmake --install` into a scratch prefix, the
# prefix then moved elsewhere, and the copy run from there: it finds its
# device library, its host library and meter-sim relative to itself, and
# nothing of the build tree. The service's unit is checked by systemd where
# systemd is installed.
#
#   check_install.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/first/usr" >/dev/null
mv "$scratch/first" "$scratch/moved"
usr=$scratch/moved/usr

"$usr/bin/bench-host" --version | grep -q "^bench-host [0-9]" || { echo "no --version"; exit 1; }
"$usr/bin/meter-sim" --version | grep -q "^meter-sim [0-9]" || { echo "no --version of meter-sim"; exit 1; }
if readelf -d "$usr/bin/bench-host" | grep -q "$build"; then
    echo "the installed bench-host names the build tree:"; readelf -d "$usr/bin/bench-host" | grep -i path; exit 1
fi
out=$("$usr/bin/bench-host" --count 2 --interval 0.2 2>"$scratch/err") || { cat "$scratch/err"; exit 1; }
[ "$(printf '%s\n' "$out" | grep -c '"频率测量"')" = 2 ] || { echo "not two readings: $out"; cat "$scratch/err"; exit 1; }
grep -q "2 readings in 2 polls, no errors" "$scratch/err" || { cat "$scratch/err"; exit 1; }

unit=$usr/lib/systemd/system/bench-host.service
grep -q "^ExecStart=$scratch/first/usr/bin/bench-host " "$unit" || { echo "the unit does not start the installed bench-host"; cat "$unit"; exit 1; }
if command -v systemd-analyze >/dev/null; then
    # Checked where it was installed: the unit names its own prefix.
    cmake --install "$build" --prefix "$scratch/first/usr" >/dev/null
    systemd-analyze verify "$scratch/first/usr/lib/systemd/system/bench-host.service"
fi
echo "installed, moved and run: two readings"
