#!/usr/bin/env bash
# Builds twice and runs every test in each build: first with AddressSanitizer
# and UndefinedBehaviorSanitizer, then the normal build that scripts/run.sh
# gives users (some faults show in only one of them, e.g. at process exit).
# Then runs each fuzz target briefly. Extra arguments go to ctest (e.g. -L unit).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --tests || exit 1

jobs=${VEL_JOBS:-$(nproc)}
export QT_QPA_PLATFORM=offscreen
failed=0
summary=()

# build_and_test <build dir> <cmake options...>; the ctest arguments are "$ctest_args".
build_and_test() {
  local build=$1
  shift
  echo "== $(basename "$build"): build and test"
  rm -f "$build/Testing/Temporary/LastTestsFailed.log"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_BENCH=OFF -DVEL_FUZZ=OFF "$@" \
    >/dev/null || return 2
  cmake --build "$build" -j "$jobs" || return 2
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}")
}
ctest_args=("$@")

(
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  build_and_test "$root/build-asan" -DVEL_SANITIZE=ON
)
rc=$?
[ $rc = 0 ] || failed=1
[ $rc = 2 ] && summary+=("build-asan did not build")
# The normal build compiles the benchmarks too (nothing runs them), so that
# none of them stops building unnoticed.
build_and_test "$root/build" -DVEL_SANITIZE=OFF -DVEL_BENCH=ON
rc=$?
[ $rc = 0 ] || failed=1
[ $rc = 2 ] && summary+=("build did not build")

if [ "${VEL_SKIP_FUZZ:-0}" != 1 ]; then
  "$root/scripts/fuzz.sh" || failed=1
fi

# A log may be read from its end only: the tests that failed come again
# there, each with the end of its output.
for build in "$root/build-asan" "$root/build"; do
  list="$build/Testing/Temporary/LastTestsFailed.log"
  [ -s "$list" ] || continue
  echo "== $(basename "$build"): failed tests"
  while IFS=: read -r _ name; do
    echo "-- $name"
    awk -v name="$name" '
      $0 ~ "^[0-9]+/[0-9]+ Testing: " { on = (substr($0, index($0, ": ") + 2) == name) }
      on && /^<end of output>/ { on = 0 }
      on' "$build/Testing/Temporary/LastTest.log" | grep -v -E '^\[( |=|-)' | tail -n 40
  done <"$list"
done
for line in "${summary[@]}"; do echo "== $line"; done
exit $failed
