#!/usr/bin/env bash
# A long fuzzing run: builds the fuzz presets and runs every target of both
# widths until it has made RUNS executions (default 10 million), at most
# JOBS targets at a time (default 4).  Each target keeps its corpus and its
# findings in build/fuzz-long/<width>/<target>/, its log next to them; a
# second run goes on from the corpus the first one left.
#
#   tools/fuzz-long.sh                 every target, both widths
#   tools/fuzz-long.sh x64 binding     one target
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-10000000}
jobs=${JOBS:-4}
widths=(x64 x86)
targets=(results binding accessors bookkeeping_printers) # the slowest first
if [ $# -eq 2 ]; then widths=("$1"); targets=("$2"); fi

for w in "${widths[@]}"; do
  cmake --preset "linux-$w-fuzz" >/dev/null
  cmake --build --preset "linux-$w-fuzz" -j "$jobs"
done

out=build/fuzz-long
run_one() {
  local w=$1 t=$2 dir=$out/$1/$2 rc=0
  mkdir -p "$dir/corpus" "$dir/artifacts"
  "build/linux-$w-fuzz/fuzz/fuzz_$t" -runs="$runs" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/corpus" $([ -d "fuzz/corpus/$t" ] && echo "fuzz/corpus/$t") \
    > "$out/$w-$t.log" 2>&1 || rc=$?
  echo "$rc" > "$dir/exit"
  echo "$w $t: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$out/$w-$t.log" | tail -1) (exit $rc)"
}

for t in "${targets[@]}"; do
  for w in "${widths[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 5; done
    run_one "$w" "$t" &
  done
done
wait

status=0
for w in "${widths[@]}"; do
  for t in "${targets[@]}"; do
    [ "$(cat "$out/$w/$t/exit")" = 0 ] || status=1
  done
done
exit $status
