#!/usr/bin/env bash
# The Wine runner (cmake/wine-run.sh.in) against a stand-in for Wine: which failures it takes for
# Wine's own and runs again, and which it never does. The stand-in plays one scripted outcome per
# attempt; a case says what the runner must end with and how many reruns it must record.
#   tests/wine_runner/check.sh RUNNER_TEMPLATE WORK_DIR
set -uo pipefail

template_in="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"

# A template prefix as the runner expects to find it ready, so that it makes none.
prefix="$work/prefix"
mkdir -p "$prefix/drive_c/ProgramData" "$prefix/drive_c/users" "$prefix/dosdevices"
touch "$prefix/system.reg" "$prefix/user.reg" "$prefix/userdef.reg" "$prefix/.update-timestamp" \
  "$prefix/.ostrel-lean"

# The stand-in: attempt N plays the Nth line of $OUTCOMES, "<exit status> <stdout kind> <stderr kind>".
cat >"$work/fake-wine" <<'FAKE'
#!/usr/bin/env bash
count_file="$OUTCOMES.count"
attempt=$(( $(cat "$count_file" 2>/dev/null || echo 0) + 1 ))
echo "$attempt" >"$count_file"
read -r status out err < <(sed -n "${attempt}p" "$OUTCOMES")
case "$out" in
  gtest-pass) printf '[==========] 1 test from 1 test suite ran. (5 ms total)\n[  PASSED  ] 1 test.\n' ;;
  gtest-skip) printf '[==========] 1 test from 1 test suite ran. (1 ms total)\n[  PASSED  ] 0 tests.\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] A.B\n' ;;
  gtest-fail) printf '[==========] 1 test from 1 test suite ran. (5 ms total)\n[  PASSED  ] 0 tests.\n[  FAILED  ] 1 test, listed below:\n[  FAILED  ] A.B\n' ;;
  gtest-partial) printf '[==========] Running 1 test from 1 test suite.\n[ RUN      ] A.B\n' ;;
  c-pass) printf '[  OK  ] one\n[  OK  ] two\n2 of 2 cases passed\n' ;;
  c-fail) printf '[  OK  ] one\n[FAILED] two\n1 of 2 cases passed\n' ;;
  none) ;;
esac
case "$err" in
  shellexecute) echo 'Application could not be started, or no application associated with the specified file.' >&2
                echo 'ShellExecuteEx failed: Internal error.' >&2 ;;
  exception) echo 'unhandled exception 0xC0000005 on thread 36: the process ends' >&2 ;;
  none) ;;
esac
[ "$status" = segv ] && kill -SEGV $$
exit "$status"
FAKE
printf '#!/bin/sh\nexit 0\n' >"$work/fake-wineserver"
chmod +x "$work/fake-wine" "$work/fake-wineserver"

sed -e "s|@OSTREL_WINE_PREFIX@|$prefix|" -e "s|@OSTREL_WINE_RUNS@|$work/runs|" \
    -e "s|@OSTREL_WINE_RERUNS@|$work/reruns.log|" -e "s|@OSTREL_WINE@|$work/fake-wine|" \
    -e "s|@OSTREL_WINESERVER@|$work/fake-wineserver|" "$template_in" >"$work/wine-run"
chmod +x "$work/wine-run"

failures=0
# case NAME EXPECTED_STATUS EXPECTED_RERUNS OUTCOME...
case_() {
  local name="$1" want_status="$2" want_reruns="$3"
  shift 3
  export OUTCOMES="$work/$name.outcomes"
  printf '%s\n' "$@" >"$OUTCOMES"
  rm -f "$OUTCOMES.count" "$work/reruns.log"
  local status=0
  "$work/wine-run" program.exe --gtest_filter=A.B >"$work/$name.stdout" 2>"$work/$name.stderr" || status=$?
  local reruns=0
  [ -f "$work/reruns.log" ] && reruns="$(wc -l <"$work/reruns.log")"
  if [ "$status" -ne "$want_status" ] || [ "$reruns" -ne "$want_reruns" ]; then
    echo "FAILED $name: status $status (wanted $want_status), reruns $reruns (wanted $want_reruns)"
    sed 's/^/    /' "$work/$name.stderr"
    failures=$((failures + 1))
  else
    echo "ok     $name"
  fi
}

case_ passes                      0   0 "0 gtest-pass none"
case_ fails                       1   0 "1 gtest-fail none"
case_ crash-after-pass-once       0   1 "segv gtest-pass none" "0 gtest-pass none"
case_ crash-after-skip-once       0   1 "segv gtest-skip none" "0 gtest-skip none"
case_ crash-after-pass-twice      139 1 "segv gtest-pass none" "segv gtest-pass none"
case_ crash-after-c-pass          0   1 "segv c-pass none" "0 c-pass none"
case_ crash-after-failure         139 0 "segv gtest-fail none"
case_ crash-after-c-failure       139 0 "segv c-fail none"
case_ crash-with-partial-result   139 0 "segv gtest-partial none"
case_ crash-without-result        139 0 "segv none none"
case_ windows-exception           5   0 "5 gtest-partial exception"
case_ exception-then-segv         139 0 "segv gtest-pass exception"
case_ not-started-once            0   1 "1 none shellexecute" "0 gtest-pass none"
case_ not-started-three-times     1   2 "1 none shellexecute" "1 none shellexecute" "1 none shellexecute"
case_ not-started-then-crash      0   2 "1 none shellexecute" "segv gtest-pass none" "0 gtest-pass none"
case_ shellexecute-after-output   1   0 "1 gtest-fail shellexecute"

# The program's output reaches the caller: the last attempt's, whole.
if ! grep -q '^\[  PASSED  \] 1 test\.$' "$work/crash-after-pass-once.stdout"; then
  echo "FAILED the program's output of the last attempt is not passed on"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "all cases passed" || echo "$failures case(s) failed"
[ "$failures" -eq 0 ]
