#!/usr/bin/env bash
# The glTF benchmark of quorvel-transfer: a main of 200 000 vertices with 40
# morph targets, a guest of 100 000 (COLUMNS x ROWS = 500 x 400 and 400 x
# 250), K = 4, on this machine, in one run.
#
# Each round runs, one after the other, the tool on the two .glb files
# with --no-log --no-svg, and the library's own bind and 40 applies on the
# same records (transfer_parts gltf); taking turns keeps a busy machine from
# favouring one of them.  Then the medians and their ratio.
#
#   tools/transfer/bench/run-bench-gltf.sh
#
# Environment: BUILD (default build/linux-x64), COLUMNS (500), ROWS (400),
# TARGETS (40), K (4), ROUNDS (7), WORK (a scratch folder, default a new one
# under /tmp; meshes already there are reused).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
. "$here/timing.sh"
build=${BUILD:-$root/build/linux-x64}
columns=${COLUMNS:-500}
rows=${ROWS:-400}
targets=${TARGETS:-40}
k=${K:-4}
rounds=${ROUNDS:-7}
work=${WORK:-$(mktemp -d /tmp/quorvel-transfer-gltf-bench.XXXXXX)}
tool=$build/quorvel-transfer
parts=$build/transfer_parts
mkdir -p "$work"
cd "$work"

machine_line
[ -f guest.glb ] || python3 "$here/gen_gltf.py" "$columns" "$rows" "$targets" .
echo "meshes: main.glb $(stat -c %s main.glb) bytes ($columns x $rows vertices, $targets targets)," \
     "guest.glb $(stat -c %s guest.glb) bytes; K = $k, $rounds rounds, in $work"
: > times.txt
for r in $(seq "$rounds"); do
  echo "tool $(wall "$tool" --main main.glb --guest guest.glb --out out.glb -k "$k" --no-log --no-svg)" >> times.txt
  "$parts" gltf main.glb guest.glb "$k" 2>&1 | sed -n 's/^library bind + [0-9]* applies: \([0-9.]*\) s/library \1/p' >> times.txt
done

read -r tool_med tool_min <<<"$(stats tool)"
read -r lib_med lib_min <<<"$(stats library)"
echo
echo "| run | median s | min s |"
echo "|---|---|---|"
echo "| the tool, --no-log --no-svg | $tool_med | $tool_min |"
echo "| the library's bind + $targets applies alone | $lib_med | $lib_min |"
awk -v t="$tool_med" -v l="$lib_med" -v tm="$tool_min" -v lm="$lib_min" 'BEGIN {
  printf "the whole run against the library alone: %.2f (medians), %.2f (minima)\n", t / l, tm / lm }'
echo "output: $(stat -c %s out.glb) bytes"
