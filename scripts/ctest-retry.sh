#!/usr/bin/env bash
# ctest-retry.sh BUILD_DIR [CTEST_ARGS...]
#
# Runs CTest in BUILD_DIR, then once more the tests that failed, except those
# that failed with a report of the Direct3D 11 layer or a stand-in runtime.
#
# The end-to-end tests run the library in real time on a machine that may be
# busy (two jobs at once, sanitizer builds): a timing miss gets a second run.
# A report is a rule broken, not a timing miss: a test whose output carries
# the report marker (the line the test programs write when a report failed a
# test or the program) is not run again, and fails the suite. CTest's own
# --repeat cannot tell the two apart, so the failed tests are taken from
# CTest's list of the last run, the reported ones removed from it, and the
# rest run with --rerun-failed. The failed first runs stay in the log.
set -uo pipefail
dir=$1
shift
marker="castvault_d3d11 REPORTS FAILED: "
temporary="$dir/Testing/Temporary"

ctest --test-dir "$dir" --output-on-failure "$@"
status=$?
[ "$status" -eq 0 ] && exit 0
failed="$temporary/LastTestsFailed.log"
if [ ! -s "$failed" ]; then
  echo "ctest-retry: ctest failed ($status) without a list of failed tests; nothing to run again"
  exit "$status"
fi

# Names of the tests whose output in the last run carries the marker.
reported=$(awk -v marker="$marker" '
  /^[0-9]+\/[0-9]+ Testing: / { name = substr($0, index($0, "Testing: ") + 9) }
  index($0, marker) && name != "" { print name }
' "$temporary/LastTest.log" | sort -u)

again=()
refused=0
while IFS= read -r entry; do
  [ -n "$entry" ] || continue
  name=${entry#*:}
  if [ -n "$reported" ] && grep -qxF -- "$name" <<<"$reported"; then
    echo "ctest-retry: $name failed with a report of the Direct3D 11 layer or a stand-in runtime: not run again"
    refused=1
  else
    again+=("$entry")
  fi
done <"$failed"

if [ "${#again[@]}" -eq 0 ]; then
  exit 1
fi
echo "ctest-retry: running ${#again[@]} failed test(s) once more (a real-time test may miss its timing on a busy machine):"
printf '  %s\n' "${again[@]#*:}"
printf '%s\n' "${again[@]}" >"$failed"
ctest --test-dir "$dir" --output-on-failure "$@" --rerun-failed
status=$?
if [ "$status" -ne 0 ] || [ "$refused" -ne 0 ]; then
  exit 1
fi
exit 0
