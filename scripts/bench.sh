#!/usr/bin/env bash
# The updater's benchmark: builds, makes the trees from a seed in a throwaway folder, runs the
# updater's parts and their baselines alternately, prints a table of medians, ratios and peak
# memory, and removes everything it made.
#
#   ./scripts/bench.sh [--small|--full] [--runs N]
#                      [--only copy,remove,small,poll,run,relaunch,real,parts,attach,signature,
#                              patch]
#
# Environment: BENCH_SCALE=small|full (default full, about 20 minutes; small takes a few),
# BENCH_RUNS, BENCH_SEED, BENCH_ONLY, BENCH_CROWD (idle processes, default 2000),
# BENCH_REAL_TREE (the installed tree that the real-tree case copies into its bundles, at
# least 30,000 items with links; default /usr/share), BENCH_ROAD (where the picture of the
# relaunch cases' parts goes, default bench/road.svg; empty for none), BENCH_DIR
# (where the throwaway folder goes, default /tmp), BUILD_DIR (default build), BENCH_VERBOSE
# (print every run's log lines with their times), BENCH_UPDATER_BEFORE (another build's
# Updater.app, run in turn with this one for the time from the application's exit to the
# "is terminated" line, in the poll part), BENCH_HDIUTIL_BEFORE (another build's hdiutil, whose
# attach runs in turn with this one's in the attach part, which then attaches the image of the
# 50,000 small files too, and that of the real tree with real), BENCH_PAIRS (the Debian packages whose two builds
# the archive lists become the patch case's real pairs, default "libreoffice-core thunderbird"),
# BENCH_DEBS (where they are downloaded and unpacked, kept between runs; default
# $BENCH_DIR/updater-bench-debs). The parts of the time to relaunch are taken under strace where
# it is installed; BENCH_KEEP_TRACE=FILE keeps the last trace. The patch case loop-mounts an XFS
# (xfsprogs, which ./scripts/deps.sh installs) in a mount namespace of its own: it needs root.
set -euo pipefail

cd "$(dirname "$0")/.."
scale=${BENCH_SCALE:-full}
runs=${BENCH_RUNS:-}
only=${BENCH_ONLY:-}
while [[ $# -gt 0 ]]; do
  case $1 in
    --small) scale=small ;;
    --full) scale=full ;;
    --runs) runs=$2; shift ;;
    --only) only=$2; shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0"; exit 0 ;;
    *) echo "bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
case $scale in
  small) runs=${runs:-3}; need_mib=2500 ;;
  full) runs=${runs:-5}; need_mib=10000 ;;
  *) echo "bench.sh: BENCH_SCALE is small or full" >&2; exit 2 ;;
esac

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" Updater hdiutil codesign OrbisaMessenger bench_copy bench_remove bench_flush \
  bench_verify bench_launch updater_bench >/dev/null

# The real-tree case holds up to seven copies of its tree at once (two versions, the image,
# the installed bundle, the volume, the staged copy, the baseline's copy).
if [[ -z $only || ,$only, == *,real,* ]]; then
  real_mib=$(du -sm "${BENCH_REAL_TREE:-/usr/share}" 2>/dev/null | cut -f1 || echo 0)
  need_mib=$(( need_mib + 7 * ${real_mib:-0} ))
fi
# The patch case: its bundles, their images and the copies of them on the XFS.
if [[ -z $only || ,$only, == *,patch,* ]]; then
  need_mib=$(( need_mib + 8000 ))
fi
parent=${BENCH_DIR:-/tmp}
mkdir -p "$parent"
free_mib=$(df -Pm "$parent" | awk 'NR == 2 { print $4 }')
if (( free_mib < need_mib )); then
  echo "bench.sh: $parent has ${free_mib} MiB free; the $scale benchmark needs about ${need_mib} MiB" >&2
  exit 1
fi
# The patch case's real pairs: the newest two builds `apt-cache madison` lists for each package,
# downloaded with `apt-get download` and unpacked with `dpkg-deb -x`, once.
pairs=()
if [[ -z $only || ,$only, == *,patch,* ]]; then
  debs=${BENCH_DEBS:-$parent/updater-bench-debs}
  for pkg in ${BENCH_PAIRS:-libreoffice-core thunderbird}; do
    mapfile -t versions < <(apt-cache madison "$pkg" 2>/dev/null | awk -F'|' '{ gsub(/ /, "", $2); print $2 }' | sort -u)
    if (( ${#versions[@]} < 2 )); then
      echo "patch case: $pkg skipped: the archive lists ${#versions[@]} build(s) of it, not two" >&2
      continue
    fi
    newer=${versions[0]}
    for v in "${versions[@]}"; do
      if dpkg --compare-versions "$v" gt "$newer"; then newer=$v; fi
    done
    older=
    for v in "${versions[@]}"; do
      if [[ $v != "$newer" ]] && { [[ -z $older ]] || dpkg --compare-versions "$v" gt "$older"; }; then
        older=$v
      fi
    done
    folders=()
    for v in "$older" "$newer"; do
      folder=$debs/$pkg/${pkg}_${v#*:}
      if [[ ! -d $folder ]]; then
        mkdir -p "$debs/$pkg"
        if ! (cd "$debs/$pkg" && apt-get download -qq "$pkg=$v" >/dev/null); then
          echo "patch case: $pkg skipped: apt-get download $pkg=$v failed" >&2
          continue 2
        fi
        deb=$(ls -t "$debs/$pkg"/"${pkg}"_*.deb | head -1)
        dpkg-deb -x "$deb" "$folder.partial" && mv "$folder.partial" "$folder"
      fi
      folders+=("$folder")
    done
    echo "patch case: $pkg $older (installed) to $newer (in the image)"
    pairs+=("$pkg=${folders[0]}:${folders[1]}")
  done
fi

work=$(mktemp -d "$parent/updater-bench.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

echo "machine: $(nproc) processors, $(lscpu | sed -n 's/^Model name: *//p' | head -1)," \
  "file system $(df --output=fstype "$work" | tail -1), kernel $(uname -r)"
args=(suite --dir "$work" --build "$build" --scale "$scale" --runs "$runs")
[[ -n ${BENCH_SEED:-} ]] && args+=(--seed "$BENCH_SEED")
[[ -n ${BENCH_CROWD:-} ]] && args+=(--crowd "$BENCH_CROWD")
[[ -n ${BENCH_REAL_TREE:-} ]] && args+=(--real-tree "$BENCH_REAL_TREE")
road=${BENCH_ROAD-bench/road.svg}
[[ -n $road ]] && args+=(--road "$road")
[[ -n $only ]] && args+=(--only "$only")
if (( ${#pairs[@]} > 0 )); then
  args+=(--pairs "$(IFS=,; echo "${pairs[*]}")")
fi
"$build/bench/updater_bench" "${args[@]}"
