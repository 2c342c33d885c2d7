# Shared by the set-up scripts: installs what is missing and builds one
# configuration of the project. Everything they say goes to standard error,
# so that `scripts/run | jq` reads readings only, on a fresh machine too.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"
    elif command -v sudo >/dev/null; then sudo "$@"
    else echo "error: installing packages needs root; run as root or install: $*" >&2; exit 1
    fi
}

# ensure_packages PACKAGE... installs those not yet installed.
ensure_packages() {
    local missing=()
    for p in "$@"; do
        [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" == *"ok installed"* ]] || missing+=("$p")
    done
    [ ${#missing[@]} = 0 ] && return 0
    echo "== installing ${missing[*]}" >&2
    # Another apt run (an unattended upgrade, say) is waited for, not failed on.
    as_root apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        --no-install-recommends "${missing[@]}" >&2
}

# help2man makes the programs' manual pages from their --help.
native_packages=(cmake make g++ binutils pkg-config help2man libjsoncpp-dev libboost-dev googletest libbenchmark-dev
                 libmodbus-dev libcli11-dev libsqlite3-dev libcpp-httplib-dev libmosquitto-dev zlib1g-dev libssl-dev)

# npm fetches the page's chart library; Node.js may have come with its own.
ensure_npm() {
    command -v npm >/dev/null || ensure_packages npm
}

# [targets="T..."] build DIR CMAKE_ARGS... configures and builds into
# $root/build/DIR: everything, or only the targets named (and what they need).
build() {
    local dir=$root/build/$1
    shift
    cmake -S "$root" -B "$dir" -DMPM_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log" >&2; echo "error: configuring $dir failed" >&2; return 1; }
    local t=()
    [ -n "${targets:-}" ] && t=(--target ${targets})
    cmake --build "$dir" -j "$jobs" "${t[@]}" >&2
}
