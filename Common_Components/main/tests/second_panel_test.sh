#!/usr/bin/env bash
# End to end with the real ZR-5 on two simulated boards in one private
# network namespace: the first panel's UDP links (18810, 18803) are bound to
# the board interface's address (loopback), not to every interface; a second
# panel started beside it refuses with exit code 1 and says which port is
# taken. ZR5_TEST_EMULATOR (a cross build: the emulator and its arguments)
# runs the program.
#   second_panel_test.sh <ZR-5>
set -euo pipefail
program=$(realpath "$1")
if [ "${ZR5_IN_NAMESPACE:-}" != 1 ]; then
    # A network namespace of its own (as root: the co-processor thread needs
    # its real-time priority, which a user namespace does not give).
    if ! unshare -n true 2>/dev/null; then
        echo "second_panel_test: FAILED: cannot make a network namespace (unshare -n needs root)"
        exit 1
    fi
    exec env ZR5_IN_NAMESPACE=1 unshare -n "$0" "$@"
fi
read -r -a emulator <<<"${ZR5_TEST_EMULATOR:-}"
work=$(mktemp -d)
first=""
cleanup() {
    if [ -n "$first" ]; then
        kill -KILL "$first" 2>/dev/null || true
        wait "$first" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
ip link set lo up
mkdir -p "$work/a" "$work/b"

(cd "$work/a" && ZR5_ROOT="$work/a" exec ${emulator[@]+"${emulator[@]}"} "$program" >"$work/a.out" 2>&1) &
first=$!
for _ in $(seq 600); do
    ss -Huln | grep -q ':18803 ' && ss -Huln | grep -q ':18810 ' && break
    kill -0 "$first" 2>/dev/null || { echo "FAILED: the first panel ended"; cat "$work/a.out"; exit 1; }
    sleep 0.1
done
bound=$(ss -Huln | awk '{print $4}' | grep -E ':(18810|18803)$' | sort)
if [ "$bound" != $'127.0.0.1:18803\n127.0.0.1:18810' ]; then
    echo "FAILED: the UDP links are bound to:"; echo "$bound"; ss -Huln; exit 1
fi

set +e
(cd "$work/b" && ZR5_ROOT="$work/b" exec ${emulator[@]+"${emulator[@]}"} "$program" >"$work/b.out" 2>&1)
rc=$?
set -e
if [ $rc -ne 1 ] || ! grep -q "ZR-5: port UDP 18810 on 127.0.0.1 is in use: another panel" "$work/b.out"; then
    echo "FAILED: the second panel ended with $rc:"; cat "$work/b.out"; exit 1
fi
# The refused start ends cleanly: no report of the sanitizers the tests
# build with (their exit code would be 1 as well).
if grep -qE "runtime error|Sanitizer" "$work/b.out"; then
    echo "FAILED: the second panel's refused start left a sanitizer report:"; cat "$work/b.out"; exit 1
fi
kill -0 "$first" 2>/dev/null || { echo "FAILED: the first panel ended"; exit 1; }
echo "second_panel_test: passed"
