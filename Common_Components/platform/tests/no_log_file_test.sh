#!/usr/bin/env bash
# Each program given (test programs, fuzz targets) runs once in an empty
# folder without running a test and must leave no ZR-5.log there.
# ZR5_TEST_EMULATOR (a cross build: the emulator and its arguments) runs them.
#   no_log_file_test.sh <program> <first argument> [<program> <first argument>]...
set -euo pipefail
read -r -a emulator <<<"${ZR5_TEST_EMULATOR:-}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
while [ $# -ge 2 ]; do
    program=$1 argument=$2
    shift 2
    (cd "$work" && ${emulator[@]+"${emulator[@]}"} "$program" "$argument" >/dev/null 2>&1) || {
        echo "FAILED: $program $argument did not run"; failed=1; continue; }
    if [ -e "$work/ZR-5.log" ]; then
        echo "FAILED: $(basename "$program") left ZR-5.log in its working folder"
        rm -f "$work/ZR-5.log"
        failed=1
    fi
done
exit $failed
