#!/usr/bin/env bash
# Runs each fuzz target for FUZZ_SECONDS (default 20), FUZZ_JOBS (default 2) at a time, over its
# checked-in corpus (fuzz/corpus/<target>: seeds and regression inputs, replayed first) plus a
# working corpus in the build dir that keeps what earlier runs found. Fails when any target
# finds a crash; the input is then in BUILD_DIR/artifacts/.
# Usage: fuzz/run.sh [BUILD_DIR [TARGET...]]   (default build/fuzz, every target)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/fuzz}" && pwd)
shift || true
seconds=${FUZZ_SECONDS:-20}
parallel=${FUZZ_JOBS:-2}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(frame http handshake config figlet jwt)

declare -A dict=([http]=http.dict [handshake]=json.dict [config]=json.dict [jwt]=jwt.dict)
# Stacks for UBSan reports; the build makes every finding fatal already.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}

mkdir -p "$build/artifacts" "$build/logs"

fuzz_one() {
  local t=$1 work=$build/corpus/$1
  mkdir -p "$work"
  local args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048
              -artifact_prefix="$build/artifacts/$t-")
  [ -n "${dict[$t]:-}" ] && args+=(-dict="$root/fuzz/dict/${dict[$t]}")
  "$build/${t}_fuzz" "${args[@]}" "$work" "$root/fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1
  echo $? >"$build/logs/$t.rc"
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
  echo "fuzz: $t for ${seconds}s" >&2
  rm -f "$build/logs/$t.rc"
  fuzz_one "$t" &
done
wait

failed=()
for t in "${targets[@]}"; do
  log=$build/logs/$t.log
  if [ "$(cat "$build/logs/$t.rc" 2>/dev/null)" = 0 ]; then
    stat_of() { sed -n "s/^stat::$1: *//p" "$log"; }
    echo "fuzz: $t ok: $(stat_of number_of_executed_units) runs, $(stat_of average_exec_per_sec) exec/s," \
         "$(stat_of new_units_added) new units, $(ls "$build/corpus/$t" | wc -l) in working corpus" >&2
  else
    failed+=("$t")
    echo "fuzz: $t FAILED (full log: $log)" >&2
    # The report up to its summary line, then the input (hex) and where it was saved.
    sed -n '/^==[0-9]*==\|^==FUZZ CHECK\|runtime error/,/^SUMMARY\|^MS:/p' "$log" |
      grep -v '^#[0-9]' | head -60 >&2
    grep -E '^0x[0-9a-f]+,|Test unit written|^Base64' "$log" >&2
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi
