#!/usr/bin/env bash
# bench-host as installed: `cmake --install` into a scratch prefix, the
# prefix then moved elsewhere, and the copy run from there: it finds its
# device library, its host library and meter-sim relative to itself, and
# nothing of the build tree. Installing again keeps an edited site file,
# nothing is written outside the prefix, and the unit names what was
# installed (checked by systemd where systemd is installed).
#
#   check_install.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/first/usr
manifest=$scratch/manifest
install() {
    cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"
    cp "$build/install_manifest.txt" "$manifest"
}
install

# Nothing outside the prefix: no /etc, no /lib of the machine.
if grep -v "^$prefix/" "$manifest"; then echo "installed outside $prefix (above)"; exit 1; fi
site=$prefix/etc/bench-host/site.json
[ -f "$site" ] && [ -f "$site.example" ] || { echo "no site file and example in $prefix/etc/bench-host"; exit 1; }
# Installed, it names no line: nothing is polled until its owner describes the site.
grep -q '"lines": \[\]' "$site" || { echo "the installed site file names a line:"; cat "$site"; exit 1; }
unit=$prefix/lib/systemd/system/bench-host.service
grep -q "^ExecStart=$prefix/bin/bench-host --config $prefix/etc/bench-host/site.json " "$unit" ||
    { echo "the unit does not name what was installed"; cat "$unit"; exit 1; }
[ -f "$prefix/share/man/man1/bench-host.1" ] || ! command -v help2man >/dev/null || { echo "no manual page"; exit 1; }
[ -f "$prefix/share/bash-completion/completions/bench-host" ] || { echo "no completion"; exit 1; }

# Installed again over an edited site file: the user's file stays.
edited='{"lines": [{"meters": [{"unit": 1, "dataId": 7}]}]}'
echo "$edited" >"$site"
install
[ "$(cat "$site")" = "$edited" ] || { echo "a second install replaced the edited $site"; exit 1; }
grep -q "Kept: $site" "$scratch/install.log" || { echo "the install did not say it kept $site"; exit 1; }
[ -s "$site.example" ] || { echo "no example beside the site file"; exit 1; }

if command -v systemd-analyze >/dev/null; then
    # Checked where it was installed: the unit names its own prefix.
    MANPATH=$prefix/share/man systemd-analyze verify "$unit"
fi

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
# The site file as edited, a simulated line of its own.
out=$("$usr/bin/bench-host" --config "$usr/etc/bench-host/site.json" --count 1 --envelope 2>"$scratch/err") || { cat "$scratch/err"; exit 1; }
printf '%s\n' "$out" | grep -q '"dataId":7,' || { echo "not the edited site's meter: $out"; exit 1; }
# The outputs' library, loaded from the libraries' folder for a history.
"$usr/bin/bench-host" --count 1 --history "$scratch/kept.sqlite" --stdout off 2>"$scratch/err" || { cat "$scratch/err"; exit 1; }
[ "$("$usr/bin/bench-host" history "$scratch/kept.sqlite" | wc -l)" = 2 ] || { echo "no stored reading"; cat "$scratch/err"; exit 1; }
echo "installed twice, kept the edited site, moved and run"
