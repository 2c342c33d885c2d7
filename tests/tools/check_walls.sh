#!/usr/bin/env bash
# The arrows between the tools' folders, held in their includes as the
# link lines hold them in the build: a folder includes nothing of a folder
# above it. bench-host's engine includes nothing of the outputs it loads
# only when asked for.
#
#   check_walls.sh SOURCE_ROOT
set -euo pipefail
root=$1
# folder: the folders it must not include from
walls=(
    "tools/text: tools/reading tools/history tools/web tools/http tools/bench_host tools/line tools/meter_sim tools/mqtt host meter framework tools/outputs"
    "tools/http: tools/reading tools/history tools/web tools/bench_host tools/line tools/meter_sim tools/mqtt host meter framework tools/outputs"
    "tools/reading: tools/history tools/web tools/http tools/bench_host tools/line tools/meter_sim tools/mqtt host/serial_line tools/outputs"
    "tools/history: tools/web tools/http tools/bench_host tools/line tools/meter_sim tools/mqtt host/serial_line tools/outputs"
    "tools/web: tools/bench_host tools/line tools/meter_sim tools/mqtt host/serial_line host/harness host/plugin_library tools/outputs"
    "tools/mqtt: tools/history tools/web tools/http tools/bench_host tools/line tools/meter_sim host/serial_line tools/outputs"
    "tools/bench_host: tools/history tools/web tools/http tools/mqtt tools/meter_sim tools/outputs"
    "tools/line: tools/reading tools/history tools/web tools/http tools/bench_host tools/meter_sim tools/outputs"
    "tools/meter_sim: tools/bench_host tools/web tools/http tools/reading tools/outputs"
    "host: tools"
    "meter: tools host"
    "plugin: tools host"
    "framework: tools host meter"
)
broken=0
for wall in "${walls[@]}"; do
    folder=${wall%%:*}
    for forbidden in ${wall#*:}; do
        hits=$(grep -rn --include='*.h' --include='*.cpp' "#include \"$forbidden" "$root/$folder" || true)
        if [ -n "$hits" ]; then
            echo "$folder must not include $forbidden:"
            echo "$hits"
            broken=1
        fi
    done
done
[ "$broken" = 0 ] && echo "every folder includes only what is below it"
exit "$broken"
