#!/bin/sh
# with-devlog.sh SOCKET COMMAND [ARG...]: runs COMMAND in a mount namespace of its own whose /dev
# is a small tmpfs (null, zero, full, random, urandom, tty, shm and pts of the real one) with
# SOCKET, a datagram socket the test reads, at /dev/log. So a program that logs to syslog is
# heard by the test, and its console fallback never reaches the machine's console.
sock=$1
shift
exec unshare --mount --propagation private sh -c '
set -e
sock=$1; shift
keep=/run/.with-devlog-$$
mkdir -p "$keep"
mount --rbind /dev "$keep"
mount -t tmpfs -o mode=0755 with-devlog /dev
for n in null zero full random urandom tty; do : > /dev/$n; mount --bind "$keep/$n" /dev/$n; done
mkdir /dev/shm /dev/pts
mount --rbind "$keep/shm" /dev/shm
mount --rbind "$keep/pts" /dev/pts
: > /dev/log
mount --bind "$sock" /dev/log
exec "$@"' with-devlog "$sock" "$@"
