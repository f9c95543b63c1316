#!/usr/bin/env bash
# scripts/test with filters, over two stand-in test directories (a plain one
# and one named like a sanitizer build) that hold one plain-only test and one
# labelled "sanitized": a filter that finds no test must fail the run, and a
# sanitizer build that holds none of the tests a filter names is passed over.
#   test_filter_check.sh <path of scripts/test>
set -eu
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A space in the path, as a checkout's folder may have.
b="$work/a folder/b"
a="$work/a folder/b-address"
for dir in "$b" "$a"; do
  mkdir -p "$dir"
  cat > "$dir/CTestTestfile.cmake" <<'TESTS'
add_test(Legacy.PlainOnly "true")
add_test(Legacy.Sanitized "true")
set_tests_properties(Legacy.Sanitized PROPERTIES LABELS "sanitized")
TESTS
done

failures=0
# dirs (one a line), filter, expected status (0 or "fail"), text expected in
# the output
check() {
  local status=0 out
  # A mount namespace of its own: the script binds over /etc/resolv.conf.
  out=$(TMPDIR=$work unshare --mount "$script" --inside "$1" -R "$2" 2>&1) || status=$?
  if { [ "$3" = 0 ] && [ $status -ne 0 ]; } || { [ "$3" = fail ] && [ $status -eq 0 ]; } ||
     ! printf '%s' "$out" | grep -qF -- "$4"; then
    echo "FAILED: dirs '$1', filter '$2': status $status, wanted $3 and \"$4\" in:"
    printf '%s\n' "$out"
    failures=$((failures + 1))
  fi
}

both="$b
$a"
check "$b" legacy fail "No tests were found"
check "$both" legacy fail "No tests were found"
check "$a" legacy fail "scripts/test: no test matches"
check "$b" Legacy 0 "100% tests passed, 0 tests failed out of 2"
check "$both" Legacy 0 "100% tests passed, 0 tests failed out of 1"
check "$both" PlainOnly 0 "no sanitized test matches in $a"
check "$a" PlainOnly fail "scripts/test: no test matches"
[ $failures -eq 0 ]
