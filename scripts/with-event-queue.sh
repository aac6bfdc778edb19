#!/usr/bin/env bash
# Runs a command with room for 512 queued uevents in umockdev's testbeds.
# umockdev hands each uevent to the tool under test over a Unix datagram
# socket, whose queue holds net.unix.max_dgram_qlen datagrams (10 by default)
# and drops what comes beyond (its sender prints "sendmsg failed: Resource
# temporarily unavailable"). A simulated board's plug is a dozen events, and a
# tool slowed by ThreadSanitizer on a loaded machine lost one now and then,
# which no kernel does: its netlink queue holds megabytes, and an overrun is
# told to the reader. As root the command runs in a network namespace of its
# own, with its loopback up and the queue raised there, so the machine's
# setting is left alone; otherwise it runs as it is.
# Usage: scripts/with-event-queue.sh COMMAND [ARGUMENT ...]
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  # shellcheck disable=SC2016
  exec unshare -n sh -c 'ip link set lo up && sysctl -qw net.unix.max_dgram_qlen=512 && exec "$@"' \
    sh "$@"
fi
exec "$@"
