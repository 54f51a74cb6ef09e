#!/usr/bin/env bash
# The quorvel-transfer benchmark: a million main vertices, a million guest
# vertices, one shape, K = 8 (SIDE=1000), on this machine, in one run:
#
#   - the whole run of the tool against an earlier build of it (OLD_TOOL),
#     both with their default outputs, and with --no-svg --no-log;
#   - the parts of a run alone (transfer_parts): the library's bind and
#     apply, and reading and writing the OBJ files;
#   - the resident peak of each whole run, the preview's size, and whether
#     rsvg-convert renders it.
#
#   tools/transfer/bench/run-bench.sh [OLD_TOOL]
#
# Environment: BUILD (default build/linux-x64), SIDE (1000), K (8), RUNS (3),
# WORK (a scratch folder, default a new one under /tmp; meshes already
# there are reused).  Needs hyperfine and rsvg-convert (Debian: hyperfine,
# librsvg2-bin).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${BUILD:-$root/build/linux-x64}
side=${SIDE:-1000}
k=${K:-8}
runs=${RUNS:-3}
work=${WORK:-$(mktemp -d /tmp/quorvel-transfer-bench.XXXXXX)}
tool=$build/quorvel-transfer
parts=$build/transfer_parts
old=${1:-}
mkdir -p "$work"
cd "$work"

echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GB"
echo "meshes: $side x $side vertices each, K = $k, in $work"
[ -f guest.obj ] || python3 "$here/gen_meshes.py" "$side" .
inputs=(--main main.obj --main-shape main.bump.obj --guest guest.obj -k "$k")

commands=(-n "this tool" --prepare "rm -rf new && mkdir new" "$tool ${inputs[*]} --out new/")
commands+=(-n "this tool, --no-svg --no-log" --prepare "rm -rf bare && mkdir bare"
           "$tool ${inputs[*]} --no-svg --no-log --out bare/")
if [ -n "$old" ]; then
  commands+=(-n "earlier tool" --prepare "rm -rf old && mkdir old" "$old ${inputs[*]} --out old/")
fi
hyperfine --runs "$runs" --export-markdown whole-runs.md "${commands[@]}" >/dev/null
cat whole-runs.md

echo
echo "the parts alone, $runs runs each (seconds of the timed part: median, min):"
for i in $(seq "$runs"); do
  "$parts" library main.obj main.bump.obj guest.obj "$k" 2>&1 | sed -n 's/^library bind + apply: \([0-9.]*\) s/library \1/p'
  "$parts" obj main.obj main.bump.obj guest.obj bare/guest.bump.obj parts.obj 2>&1 \
    | sed -n 's/^reading and writing the OBJ files: \([0-9.]*\) s.*/obj \1/p'
done > parts.txt
median() { awk -v p="$1" '$1 == p {print $2}' parts.txt | sort -n | awk '{v[NR] = $1} END {printf "%.3f %.3f", v[int((NR + 1) / 2)], v[1]}'; }
read -r lib_median lib_min <<<"$(median library)"
read -r obj_median obj_min <<<"$(median obj)"
echo "  library bind + apply:              $lib_median  $lib_min"
echo "  reading and writing the OBJ files: $obj_median  $obj_min"
echo "  sum:                               $(awk -v a="$lib_median" -v b="$obj_median" 'BEGIN {printf "%.3f", a + b}')"

echo
resident() {
  /usr/bin/time -f "%M" "$@" >/dev/null 2>time.txt || { cat time.txt; exit 1; }
  echo "$(( $(tail -1 time.txt) * 1024 / 1000000 )) MB (10^6 bytes)"
}
rm -rf new && mkdir new
echo "resident peak, this tool: $(resident "$tool" "${inputs[@]}" --out new/)"
if [ -n "$old" ]; then
  rm -rf old && mkdir old
  echo "resident peak, earlier tool: $(resident "$old" "${inputs[@]}" --out old/)"
  cmp -s new/guest.bump.obj old/guest.bump.obj && echo "outputs of both tools: byte for byte the same"
fi
echo "preview: $(stat -c %s new/guest.svg) bytes"
if rsvg-convert -o preview.png new/guest.svg 2>rsvg.txt; then
  echo "rsvg-convert renders it: $(file -b preview.png)"
else
  echo "rsvg-convert fails: $(cat rsvg.txt)"
fi
if [ -n "$old" ]; then
  echo "earlier preview: $(stat -c %s old/guest.svg) bytes"
  rsvg-convert -o old.png old/guest.svg >/dev/null 2>rsvg.txt && echo "rsvg-convert renders it" \
    || echo "rsvg-convert fails on it: $(head -c 200 rsvg.txt)"
fi
