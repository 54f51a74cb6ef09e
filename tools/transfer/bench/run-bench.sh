#!/usr/bin/env bash
# The quorvel-transfer benchmark: a million main vertices, a million guest
# vertices, one shape, K = 8 (SIDE=1000), on this machine, in one run.
#
# Each round runs, one after the other: the tool with its default outputs,
# the earlier build of it (OLD_TOOL, when given) the same way, the tool with
# --no-svg --no-log, and the parts of a run alone (transfer_parts): the
# library's bind and apply, and reading and writing the OBJ files.  Taking
# turns round by round keeps a busy machine from favouring one of them;
# compare the ratios of one run, not figures of different runs.  Then the
# resident peak of each whole run, the preview's size, and whether
# rsvg-convert renders it.
#
#   tools/transfer/bench/run-bench.sh [OLD_TOOL]
#
# Environment: BUILD (default build/linux-x64), SIDE (1000), K (8), ROUNDS
# (5), WORK (a scratch folder, default a new one under /tmp; meshes already
# there are reused).  Needs rsvg-convert (Debian: librsvg2-bin).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
. "$here/timing.sh"
build=${BUILD:-$root/build/linux-x64}
side=${SIDE:-1000}
k=${K:-8}
rounds=${ROUNDS:-5}
work=${WORK:-$(mktemp -d /tmp/quorvel-transfer-bench.XXXXXX)}
tool=$build/quorvel-transfer
parts=$build/transfer_parts
old=${1:-}
mkdir -p "$work"
cd "$work"

machine_line
echo "meshes: $side x $side vertices each, K = $k, $rounds rounds, in $work"
[ -f guest.obj ] || python3 "$here/gen_meshes.py" "$side" .
inputs=(--main main.obj --main-shape main.bump.obj --guest guest.obj -k "$k")

fresh() { rm -rf "$1" && mkdir "$1"; }

: > times.txt
for r in $(seq "$rounds"); do
  fresh new && echo "tool $(wall "$tool" "${inputs[@]}" --out new/)" >> times.txt
  if [ -n "$old" ]; then fresh old && echo "old $(wall "$old" "${inputs[@]}" --out old/)" >> times.txt; fi
  fresh bare && echo "bare $(wall "$tool" "${inputs[@]}" --no-svg --no-log --out bare/)" >> times.txt
  "$parts" library main.obj main.bump.obj guest.obj "$k" 2>&1 \
    | sed -n 's/^library bind + apply: \([0-9.]*\) s/library \1/p' >> times.txt
  "$parts" obj main.obj main.bump.obj guest.obj bare/guest.bump.obj parts.obj 2>&1 \
    | sed -n 's/^reading and writing the OBJ files: \([0-9.]*\) s.*/obj \1/p' >> times.txt
done

row() { read -r med min <<<"$(stats "$1" 2)"; printf "| %s | %s | %s |\n" "$2" "$med" "$min"; }
echo
echo "| run | median s | min s |"
echo "|---|---|---|"
row tool "the tool, default outputs (log and preview)"
[ -z "$old" ] || row old "the earlier tool, the same"
row bare "the tool, --no-svg --no-log"
row library "the library's bind + apply alone"
row obj "reading and writing the OBJ files alone"
read -r tool_med tool_min <<<"$(stats tool 2)"
read -r bare_med bare_min <<<"$(stats bare 2)"
read -r lib_med lib_min <<<"$(stats library 2)"
read -r obj_med obj_min <<<"$(stats obj 2)"
echo
awk -v b="$bare_med" -v l="$lib_med" -v o="$obj_med" -v bm="$bare_min" -v lm="$lib_min" -v om="$obj_min" 'BEGIN {
  printf "--no-svg --no-log against the parts alone: %.2f of their sum (medians), %.2f (minima)\n", b / (l + o), bm / (lm + om) }'
if [ -n "$old" ]; then
  read -r old_med old_min <<<"$(stats old 2)"
  awk -v t="$tool_med" -v o="$old_med" -v tm="$tool_min" -v om="$old_min" 'BEGIN {
    printf "the whole run against the earlier tool: %.2f of its time (medians), %.2f (minima)\n", t / o, tm / om }'
fi

echo
resident() {
  /usr/bin/time -f "%M" "$@" >/dev/null 2>time.txt || { cat time.txt; exit 1; }
  echo "$(( $(tail -1 time.txt) * 1024 / 1000000 )) MB (10^6 bytes)"
}
fresh new
echo "resident peak, the tool: $(resident "$tool" "${inputs[@]}" --out new/)"
if [ -n "$old" ]; then
  fresh old
  echo "resident peak, the earlier tool: $(resident "$old" "${inputs[@]}" --out old/)"
  if cmp -s new/guest.bump.obj old/guest.bump.obj; then echo "the outputs of both: byte for byte the same"; fi
fi
echo "preview: $(stat -c %s new/guest.svg) bytes"
if rsvg-convert -o preview.png new/guest.svg 2>rsvg.txt; then
  echo "rsvg-convert renders it: $(file -b preview.png)"
else
  echo "rsvg-convert fails: $(cat rsvg.txt)"
fi
if [ -n "$old" ]; then
  echo "the earlier tool's preview: $(stat -c %s old/guest.svg) bytes"
  if rsvg-convert -o old.png old/guest.svg >/dev/null 2>rsvg.txt; then echo "rsvg-convert renders it"
  else echo "rsvg-convert fails on it: $(head -c 200 rsvg.txt)"; fi
fi
