#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs all tests:
# the normal build (ssh, app, ui, keyring, update and the shell's own tests), a
# sanitizer build (unit and e2e) and a short fuzzing run. Ends with one
# closing line that adds up every CTest run.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test || exit 1
jobs=$(nproc)
failed=0
passed=0
tests_passed=0
tests_failed=0
failed_names=()
step() {  # step NAME COMMAND...
  echo "=== $1"
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "=== FAILED: $*"; fi
}
run_ctest() {  # run_ctest CTEST-ARGS...: ctest, with its counts added to the totals
  local out status total bad dir="" prev=""
  for a in "$@"; do [ "$prev" = --test-dir ] && dir=$a; prev=$a; done
  out=$(mktemp)
  ctest "$@" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$out" | tail -n 1)
  # ctest's closing list: "<tab>123 - Suite.Name (Failed)".
  while IFS= read -r line; do
    failed_names+=("$(echo "$line" | sed 's/^[[:space:]]*[0-9]* - //') ($dir)")
  done < <(sed -n '/^The following tests FAILED:/,$p' "$out" | grep -E '^[[:space:]]+[0-9]+ - ')
  bad=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of.*/\1/p' "$out" | tail -n 1)
  rm -f "$out"
  if [ -n "$total" ] && [ -n "$bad" ]; then
    tests_passed=$((tests_passed + total - bad))
    tests_failed=$((tests_failed + bad))
  elif [ "$status" -ne 0 ]; then
    tests_failed=$((tests_failed + 1))
  fi
  return "$status"
}

# No debug info in the test builds: it costs build time and the tests need none.
# -O1 rather than -O2: the compile is most of this script's time, and no test
# depends on speed (the install build keeps its own flags). At -O1 g++ 12
# misreads a variant moved out of a coroutine frame as maybe-uninitialized,
# as in the sanitizer build.
# The unit and e2e programs are built and run in the sanitizer tree only, so
# this tree builds the tests of the other labels (and the shell's own).
step "build" bash scripts/build.sh build -DQUORL_BUILD_TESTS=ON -DQUORL_BUILD_BENCH=ON -DQUORL_WEBDRIVER=ON -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -Wno-maybe-uninitialized" "-DQUORL_TEST_LABELS=ssh;app;ui;keyring;update;cross"
step "tests" run_ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

if command -v clang++ >/dev/null && [ -f fuzz/CMakeLists.txt ]; then
  # Only the fuzz targets: the unit tests run in the other two trees.
  step "fuzz build" bash scripts/build.sh build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQUORL_BUILD_FUZZ=ON -DQUORL_BUILD_SHELL=OFF -DQUORL_BUILD_BENCH=OFF -DQUORL_BUILD_TESTS=OFF
  step "fuzz" run_ctest --test-dir build-fuzz --output-on-failure -L fuzz -j "$jobs"
fi

# Only the test programs of the labels run here. -O0: with UBSan, g++ takes
# about twice as long at -O1, and these tests need no speed.
step "sanitizer build" bash scripts/build.sh build-asan -DQUORL_BUILD_TESTS=ON -DQUORL_SANITIZE=ON -DQUORL_BUILD_SHELL=OFF -DQUORL_BUILD_BENCH=OFF \
  "-DQUORL_TEST_LABELS=unit;e2e" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
step "sanitizer tests" run_ctest --test-dir build-asan --output-on-failure -L 'unit|e2e' -j "$jobs" --timeout 900

echo "steps: $passed of $((passed + failed)) succeeded"
echo "tests: $tests_passed passed, $tests_failed failed"
for name in "${failed_names[@]}"; do echo "failed: $name"; done
[ "$failed" -eq 0 ]
