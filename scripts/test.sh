#!/usr/bin/env bash
# Builds twice and runs every test in each build: first with AddressSanitizer
# and UndefinedBehaviorSanitizer, then the normal build that scripts/run.sh
# gives users (some faults show in only one of them, e.g. at process exit).
# Then builds the fuzz targets with clang and runs each briefly. Extra arguments go to ctest (e.g. -L unit).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --tests || exit 1

jobs=${VEL_JOBS:-$(nproc)}
export QT_QPA_PLATFORM=offscreen
failed=0
summary=()

configure() {
  local build=$1
  shift
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_BENCH=OFF -DVEL_FUZZ=OFF "$@" \
    >/dev/null
}
# run_tests <build dir>; the ctest arguments are "$ctest_args".
run_tests() {
  local build=$1
  echo "== $(basename "$build"): test"
  rm -f "$build/Testing/Temporary/LastTestsFailed.log"
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}")
}
ctest_args=("$@")

# The normal build, then the fuzz targets' build, start at once at the lowest
# priority: they take what the sanitized build and its tests leave of the
# cores (their tails and waits leave some idle). Their output comes when they
# are waited for. The normal build compiles the benchmarks too (nothing runs
# them), so that none of them stops building unnoticed.
fuzz=1
[ "${VEL_SKIP_FUZZ:-0}" = 1 ] && fuzz=0
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
(
  if configure "$root/build" -DVEL_SANITIZE=OFF -DVEL_BENCH=ON; then
    nice -n 19 cmake --build "$root/build" -j "$jobs" >"$logs/build" 2>&1
    echo $? >"$logs/build.rc"
  else
    echo 2 >"$logs/build.rc"
  fi
  if [ $fuzz = 1 ]; then
    nice -n 19 "$root/scripts/fuzz.sh" --build >"$logs/build-fuzz" 2>&1
    echo $? >"$logs/build-fuzz.rc"
  fi
) &
background=$!

(
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  echo "== build-asan: build"
  configure "$root/build-asan" -DVEL_SANITIZE=ON || exit 2
  cmake --build "$root/build-asan" -j "$jobs" || exit 2
  run_tests "$root/build-asan"
)
rc=$?
[ $rc = 0 ] || failed=1
[ $rc = 2 ] && summary+=("build-asan did not build")

echo "== build: build"
while [ ! -e "$logs/build.rc" ] && kill -0 "$background" 2>/dev/null; do sleep 1; done
cat "$logs/build" 2>/dev/null
if [ "$(cat "$logs/build.rc" 2>/dev/null)" = 0 ]; then
  run_tests "$root/build" || failed=1
else
  failed=1
  summary+=("build did not build")
fi

wait "$background"
if [ $fuzz = 1 ]; then
  echo "== build-fuzz: build"
  cat "$logs/build-fuzz"
  if [ "$(cat "$logs/build-fuzz.rc" 2>/dev/null)" = 0 ]; then
    "$root/scripts/fuzz.sh" || failed=1
  else
    failed=1
    summary+=("build-fuzz did not build")
  fi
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
