#!/usr/bin/env bash
# Builds everything and runs every test with ctest: the normal build, then the whole suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target briefly.
#   BUILD_DIR   normal build folder (default: build)
#   JOBS        jobs for the builds and for ctest (default: the number of processors)
#   SKIP_SANITIZE=1, SKIP_FUZZ=1, SKIP_TIDY=1 to leave those out of a quick local run
# It first checks that every C++ file is formatted as .clang-format says (scripts/format.sh),
# and after the normal build runs clang-tidy on it (scripts/tidy.sh, some 90 s on 8 jobs).
# The tests make their system roots in a folder of this run (their TMPDIR). After each ctest
# run, a process of the tests still running fails the script: it is named, then ended.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/format.sh --check

jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-build}

# Every process the tests start names this folder in its environment (TMPDIR, UPDATER_SYSROOT
# and the like) or runs a program copied into it: that tells the processes of this run from
# those of any other run on the machine. Open to all like /tmp, for the runs as another user.
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/updater-tests.XXXXXX")
chmod 1777 "$run_dir"
trap 'rm -rf "$run_dir" 2>/dev/null || true' EXIT

# The start time of process $1 (field 22 of its stat, after the name in parentheses); fails
# when it has ended, a zombie included.
start_time() {
  local stat
  { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  [ "$1" != Z ] || return 1
  echo "${20}"
}

# The processes of this run still running, as "pid start-time command line" lines. This shell
# and its ancestors never count. A process that ends while it is looked at does not count
# either: what is printed was read from one process, there before and after.
leftover_processes() {
  local ancestry=" " pid=$$ stat
  while [ "$pid" -gt 1 ]; do
    ancestry+="$pid "
    { stat=$(<"/proc/$pid/stat"); } 2>/dev/null || break
    stat=${stat##*) }
    read -r _ pid _ <<<"$stat"
  done
  local candidates
  candidates=$({
    grep -lsaF -- "$run_dir" /proc/[0-9]*/environ || true
    find /proc/[0-9]*/exe -maxdepth 0 -lname "$run_dir/*" 2>/dev/null || true
  } | cut -d/ -f3 | sort -un)
  local before after command
  for pid in $candidates; do
    [[ $ancestry == *" $pid "* ]] && continue
    before=$(start_time "$pid") || continue
    command=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || continue
    after=$(start_time "$pid") || continue
    [ "$before" = "$after" ] || continue
    echo "$pid $before $command"
  done
}

# Fails when processes of this run still run once the tests of $1 have ended: names them on
# standard error and ends them, so that none holds the outputs of whoever runs this script.
check_leftovers() {
  local left
  left=$(leftover_processes)
  if [ -n "$left" ]; then
    # One on its way out has a moment to go.
    sleep 2
    left=$(leftover_processes)
  fi
  if [ -z "$left" ]; then
    echo "test.sh: the tests of $1 left no process running"
    return 0
  fi
  echo "test.sh: the tests of $1 left these processes running (pid: command line):" >&2
  local pid start command
  while read -r pid start command; do
    echo "  $pid: $command" >&2
    if [ "$(start_time "$pid" || true)" = "$start" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  done <<<"$left"
  return 1
}

# Runs the suite of build folder $1 with the tests' temporary folder in the run's, then checks
# that the tests left nothing running; fails when either fails.
run_suite() {
  local status=0
  TMPDIR=$run_dir ctest --test-dir "$1" --output-on-failure -j "$jobs" || status=1
  check_leftovers "$1" || status=1
  return $status
}

# The benchmark is built too (though ctest never runs it), so that clang-tidy has its sources.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WERROR=ON \
  -DUPDATER_BUILD_BENCH=ON
cmake --build "$build" -j "$jobs"
if [ "${SKIP_TIDY:-0}" != 1 ]; then
  JOBS=$jobs ./scripts/tidy.sh "$build"
fi
run_suite "$build"

if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=ON -DUPDATER_WERROR=ON
  cmake --build build-sanitize -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-sanitize
fi

if [ "${SKIP_FUZZ:-0}" != 1 ] && [ -x scripts/fuzz.sh ]; then
  ./scripts/fuzz.sh 10
fi
echo "test.sh: every test passed and none left a process running"
