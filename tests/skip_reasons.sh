#!/bin/sh
# Run by ctest after the tests (CTEST_CUSTOM_POST_TEST, which
# tests/CMakeLists.txt writes into the build directory's CTestCustom.cmake):
# prints why each test that skipped did, from the GoogleTest reports in
# REPORTS, one REPORTS/<ctest name>.xml for each test that writes one. ctest
# reports a skipped test as "Skipped" and shows its output only with -V, so
# that without this the reason, such as the trace view's tests' "chromium is
# not on PATH", would go unseen.
#
# Usage: skip_reasons.sh REPORTS
set -eu
reports=$1
[ -d "$reports" ] || exit 0

reasons=""
for report in "$reports"/*.xml; do
  [ -f "$report" ] || continue
  grep -q 'result="skipped"' "$report" || continue
  # The message of GTEST_SKIP is the CDATA of <skipped> after its first
  # line, the file and line of the skip.
  reason=$(sed -n '/<skipped message=/,/]]><\/skipped>/p' "$report" |
    sed '1d; s/]]><\/skipped>$//' | tr '\n' ' ' | sed 's/ *$//')
  reasons="$reasons	$(basename "$report" .xml): ${reason:-(no reason given)}
"
done
[ -n "$reasons" ] || exit 0
echo
echo "Why the skipped tests skipped:"
printf '%s' "$reasons"
