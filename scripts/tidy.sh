#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the C++ sources of src/, tools/, tests/, bench/
# and fuzz/, in parallel, with the compile commands of a configured build; fails on any finding.
#   scripts/tidy.sh [BUILD]       check (the default); BUILD defaults to $BUILD_DIR or build
#   scripts/tidy.sh --fix [BUILD] apply the fixes clang-tidy offers, then format
#   JOBS                          parallel clang-tidy runs (default: the number of processors)
# The fuzz targets are in no normal build: they are checked with the flags of the library
# they drive.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=()
if [ "${1:-}" = --fix ]; then
  fix=(--fix)
  shift
fi
build=${1:-${BUILD_DIR:-build}}
jobs=${JOBS:-$(nproc)}
tidy=clang-tidy
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: no $build/compile_commands.json; configure the build first (scripts/test.sh does)" >&2
  exit 2
fi

# The sources of the build under src/, tools/, tests/ and bench/, as the compile commands name them.
mapfile -t sources < <(
  sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
    grep -E "^$(pwd -P)/(src|tools|tests|bench)/" | sort -u
)
mapfile -t fuzz_sources < <(git ls-files 'fuzz/*.cpp')
if [ ${#sources[@]} -eq 0 ]; then
  echo "tidy: $build/compile_commands.json names no source of src/, tools/, tests/ or bench/" >&2
  exit 2
fi
# What the fuzz targets include: the platform layer, the image reader of the disk image tool
# and the libraries they use.
# shellcheck disable=SC2207
fuzz_flags=(-std=c++20 -D_GNU_SOURCE -Isrc -Itools/hdiutil
  $(pkg-config --cflags libplist-2.0 libarchive libutf8proc libcrypto))

started=$SECONDS
status=0
printf '%s\n' "${sources[@]}" |
  xargs -P "$jobs" -n 4 "$tidy" -p "$build" --quiet "${fix[@]}" 2> >(grep -v -e '^[0-9]* warnings\? generated' -e '^Suppressed' -e '^Use -header-filter' >&2) ||
  status=1
printf '%s\n' "${fuzz_sources[@]}" |
  xargs -P "$jobs" -I{} "$tidy" --quiet "${fix[@]}" {} -- "${fuzz_flags[@]}" 2> >(grep -v -e '^[0-9]* warnings\? generated' -e '^Suppressed' -e '^Use -header-filter' >&2) ||
  status=1
if [ ${#fix[@]} -gt 0 ]; then ./scripts/format.sh; fi

count=$((${#sources[@]} + ${#fuzz_sources[@]}))
if [ $status -ne 0 ]; then
  echo "tidy: findings above (in $((SECONDS - started)) s, $count files)" >&2
  exit 1
fi
echo "tidy: $count files as .clang-tidy asks, in $((SECONDS - started)) s"
