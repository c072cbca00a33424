#!/bin/sh
# Runs a test program in a network namespace of its own, with only its
# loopback interface, up: there it may bind the fixed ports on 127.0.0.1.
# Exits 77 (ctest: skipped), with a message, where no namespace can be made.
if ! unshare -r -n true 2>/dev/null; then
    echo "skipped: cannot make a network namespace (unshare -r -n)"
    exit 77
fi
if ! command -v ip >/dev/null 2>&1; then
    echo "skipped: no ip command to bring the namespace's loopback up"
    exit 77
fi
exec unshare -r -n sh -c 'ip link set lo up && MOVIRA_OWN_NETNS=1 exec "$@"' sh "$@"
