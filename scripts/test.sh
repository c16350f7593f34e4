#!/usr/bin/env bash
# Sets up, builds and runs the test suite.
#
#   scripts/test.sh              the suite in a RelWithDebInfo build (build/)
#   scripts/test.sh --asan       the suite under AddressSanitizer + UBSan (build-asan/)
#   scripts/test.sh --tsan       the threaded suites under ThreadSanitizer (build-tsan/)
#   scripts/test.sh --all        all three, one after the other
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
# A test that fails is run once more, unless it failed with a report of the
# Direct3D 11 layer or a stand-in runtime (scripts/ctest-retry.sh says why and
# which); a second failure fails the suite.
run_ctest() {
  bash scripts/ctest-retry.sh "$@"
}

run_plain() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASTVAULT_BUILD_TESTS=ON
  cmake --build build -j"$jobs"
  run_ctest build -j"$jobs"
}

run_asan() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASTVAULT_BUILD_TESTS=ON -DCASTVAULT_ASAN=ON
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan -j"$jobs" -E install_and_embed
}

run_tsan() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASTVAULT_BUILD_TESTS=ON -DCASTVAULT_TSAN=ON
  cmake --build build-tsan -j"$jobs"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    run_ctest build-tsan -j"$jobs" -E install_and_embed
}

case "${1:-}" in
  "") run_plain ;;
  --asan) run_asan ;;
  --tsan) run_tsan ;;
  --all) run_plain; run_asan; run_tsan ;;
  *) echo "usage: $0 [--asan|--tsan|--all]" >&2; exit 2 ;;
esac
