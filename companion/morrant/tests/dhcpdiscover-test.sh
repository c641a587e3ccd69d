#!/bin/sh
# Discover program for the tests: asks for a lease on the interface with busybox udhcpc and tells
# the probe socket whether a DHCP server other than this host answered ("1") or none did ("0").
# An absent server is reported ABSENT_REPEAT times at once, so that a test reaches the full lease
# in seconds. Usage: dhcpdiscover-test.sh INTERFACE [ABSENT_REPEAT]
set -u
[ $# -ge 1 ] || { echo "usage: $0 INTERFACE [ABSENT_REPEAT]" >&2; exit 2; }
repeat=${2:-1}
. "/run/tolvend/dhcpserver-$1.env"
dir=$(mktemp -d)
cat > "$dir/hook" <<'HOOK'
#!/bin/sh
[ "$1" = bound ] && echo "$serverid" > "$SERVERID_FILE"
exit 0
HOOK
chmod +x "$dir/hook"
export SERVERID_FILE="$dir/serverid"
trap 'rm -rf "$dir"' EXIT
while :; do
    : > "$SERVERID_FILE"
    busybox udhcpc -i "$INTERFACE" -f -n -q -t 1 -T 1 -A 0 -s "$dir/hook" >/dev/null 2>&1
    server=$(cat "$SERVERID_FILE")
    if [ -n "$server" ] && [ "$server" != "$IPADDR" ]; then result=1 n=1; else result=0 n=$repeat; fi
    python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
for _ in range(int(sys.argv[3])):
    s.sendto(sys.argv[2].encode(), sys.argv[1])' "$NOTIFYSOCK" "$result" "$n" || exit 1
    sleep 0.2
done
