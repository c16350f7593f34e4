#!/usr/bin/env bash
# ctest_retry_test.sh CTEST_RETRY_SCRIPT
# Runs the retrying runner on a small CTest project of three tests: one that
# misses once and then passes, one that fails with a report, one that passes.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "ctest_retry_test: $*"; echo "--- runner log:"; cat "$work/log"; exit 1; }

make_project() {  # make_project WITH_REPORTED
  rm -rf "$work/src" "$work/build" "$work/runs"
  mkdir -p "$work/src" "$work/runs"
  {
    echo 'cmake_minimum_required(VERSION 3.16)'
    echo 'project(retry_fixture NONE)'
    echo 'enable_testing()'
    echo "add_test(NAME misses_once COMMAND sh -c \"echo run >> $work/runs/misses_once; [ \$(wc -l < $work/runs/misses_once) -ge 2 ] || { echo 'timing missed'; exit 1; }\")"
    echo "add_test(NAME steady COMMAND sh -c \"echo run >> $work/runs/steady\")"
    if [ "$1" = yes ]; then
      echo "add_test(NAME reported COMMAND sh -c \"echo run >> $work/runs/reported; echo 'castvault_d3d11 REPORTS FAILED: 1 report(s) during the test'; exit 1\")"
    fi
  } >"$work/src/CMakeLists.txt"
  cmake -S "$work/src" -B "$work/build" >/dev/null
}
runs() { if [ -f "$work/runs/$1" ]; then wc -l <"$work/runs/$1"; else echo 0; fi; }

# A timing miss is run again and the suite passes.
make_project no
status=0
bash "$script" "$work/build" -j2 >"$work/log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "a test that missed once and then passed failed the suite ($status)"
[ "$(runs misses_once)" -eq 2 ] || fail "misses_once ran $(runs misses_once) times, not 2"
[ "$(runs steady)" -eq 1 ] || fail "a passing test ran again"
grep -q "running 1 failed test(s) once more" "$work/log" || fail "the log does not say what runs again"

# A test that failed with a report is not run again, and fails the suite.
make_project yes
status=0
bash "$script" "$work/build" -j2 >"$work/log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a test that failed with a report passed the suite"
[ "$(runs reported)" -eq 1 ] || fail "the reported test ran $(runs reported) times, not once"
[ "$(runs misses_once)" -eq 2 ] || fail "the timing miss beside it was not run again"
grep -q "reported failed with a report of the Direct3D 11 layer or a stand-in runtime: not run again" \
  "$work/log" || fail "the log does not say why the reported test was not run again"
echo "ctest_retry_test: ok"
