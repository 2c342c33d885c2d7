#!/usr/bin/env bash
# The arrows between the project's folders, held in their includes as the
# link lines hold them in the build: each folder includes only its own
# headers and what its mpm_may_include in CMakeLists.txt allows (a folder,
# or one header of it). A folder of sources that declares nothing fails too.
#
#   check_walls.sh SOURCE_ROOT WALLS_FILE
set -euo pipefail
root=$1
walls_file=$2
declare -A allowed
while IFS= read -r wall; do
    [ -n "$wall" ] || continue
    read -r -a list <<<"${wall#*:}"
    allowed[${wall%%:*}]="${list[*]}"
done <"$walls_file"

broken=0
# Every folder with C++ sources, as the walls name them.
mapfile -t folders < <(cd "$root" && find plugin framework meter host tools -name '*.cpp' -o -name '*.h' |
                       xargs -n1 dirname | sort -u)
for folder in "${folders[@]}"; do
    if [ -z "${allowed[$folder]+set}" ]; then
        echo "$folder: no mpm_may_include in CMakeLists.txt says what it may include"
        broken=1
        continue
    fi
    while IFS=: read -r file line include; do
        target=${include#*\"}
        target=${target%%\"*}
        case $target in
            plugin/*|framework/*|meter/*|host/*|tools/*|tests/*|bench/*) ;;
            *) continue ;;  # a system or generated header
        esac
        [ "$(dirname "$target")" = "$folder" ] && continue
        ok=0
        for permitted in ${allowed[$folder]}; do
            if [ "$target" = "$permitted" ] || [ "${target#"$permitted"/}" != "$target" ]; then
                ok=1
                break
            fi
        done
        if [ "$ok" = 0 ]; then
            echo "$file:$line: $folder may not include $target (it may include ${allowed[$folder]:-only its own headers})"
            broken=1
        fi
    done < <(cd "$root" && grep -Hn '^#include "' "$folder"/*.cpp "$folder"/*.h 2>/dev/null || true)
done
[ "$broken" = 0 ] && echo "every folder includes only what its wall allows"
exit "$broken"
