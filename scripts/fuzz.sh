#!/usr/bin/env bash
# Builds the fuzz targets in build-fuzz (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for SECONDS (default 60), starting from its
# seed corpus in fuzz/corpus/<target>/. New inputs go to a temporary working corpus, so the
# committed seeds stay as they are. Fails when a target crashes, leaks, hangs or breaks one
# of its own checks; the input that did it is kept in build-fuzz/crashes/<target>/. Prints a
# line per target: the inputs run, how many a second, and the coverage reached (edges and
# features, as libFuzzer counts them).
#   FUZZ_BUILD_DIR   build folder (default: build-fuzz)
#   FUZZ_TARGETS     the targets to run (default: all)
#   FUZZ_KEEP_CORPUS a folder to keep each working corpus in, as <folder>/<target>/
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
all="fuzz_property_list fuzz_interface_file fuzz_disk_image fuzz_code_signature fuzz_bundle_check
fuzz_item_lock fuzz_text"
targets=${FUZZ_TARGETS:-$all}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DUPDATER_FUZZ=ON -DUPDATER_BUILD_TESTS=OFF -DUPDATER_WERROR=ON >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The line of target $1 from its log $2: inputs run, a second, and the coverage at the end.
summary() {
  local runs rate last cov ft
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$2")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$2")
  last=$(grep -E '^#[0-9]+.* cov: ' "$2" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-22s %10s runs %8s/s   coverage %6s edges %7s features\n' \
    "$1" "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}"
}

failed=()
lines=()
for target in $targets; do
  seeds=fuzz/corpus/${target#fuzz_}
  mkdir -p "$work/$target" "$build/crashes/$target"
  echo "== $target: ${seconds}s from $seeds"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "$build/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
         -max_len=262144 -print_final_stats=1 \
         -artifact_prefix="$build/crashes/$target/" "$work/$target" "$seeds" \
         >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log"
    echo "== $target FAILED; the input is in $build/crashes/$target/"
    failed+=("$target")
  fi
  lines+=("$(summary "$target" "$work/$target.log")")
  echo "${lines[-1]}"
  if [ -n "${FUZZ_KEEP_CORPUS:-}" ]; then
    mkdir -p "$FUZZ_KEEP_CORPUS/$target"
    cp -n "$work/$target"/* "$FUZZ_KEEP_CORPUS/$target/" 2>/dev/null || true
  fi
done

echo "== ${seconds}s each:"
printf '%s\n' "${lines[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a failure"
