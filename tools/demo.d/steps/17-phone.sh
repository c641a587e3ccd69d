# Sourced by the scenario, between the field and the docking. A phone pairs with the camera and
# fetches a clip of the day with the production programs (sim/controller/phone.cpp): the last
# docking's /etc/ldx files, sarvik, tolvend with morrant, lumbrin as its unit starts it, the top and
# side keys switch on Apache with mod_authz_tresk, the access point and udhcpd; a phone in a network
# namespace of its own takes a lease over "wlan0" (a veth pair: this kernel has no wireless stack)
# with busybox udhcpc, pairs with its PIN, reads getStatus, asks for access and fetches the
# morning's clip; one audit row in sarvik's database, which the docking turns into the recording's
# audit file (steps/20-road.sh checks it at the controller). Its failure is recorded in the
# summary; the docking still runs.

phone_results=/run/sim-phone.results
phone_log=/run/sim-phone.log
phone_access=/run/sim-phone.access
rm -f "$phone_results" "$phone_access"
timeout 300 "$libexec/sim-phone" --results "$phone_results" --access "$phone_access" 2>"$phone_log"
phone_status=$?
if [ -s "$phone_results" ]; then
  while IFS='|' read -r name ok detail; do record "$name" "$ok" "$detail"; done < "$phone_results"
fi
if [ "$phone_status" -ne 0 ]; then
  printf '\n-- the phone failed (exit status %s); the programs said:\n' "$phone_status"
  tail -n 30 "$phone_log" | show
  record "phone" FAIL "sim-phone exit status $phone_status"
  # sim-phone stops what it started; should the timeout have ended it, Apache (on the port of the
  # docking's store), udhcpd and the phone's namespace go here.
  for pidfile in /run/apache2/httpd-running /run/lumbrin-road-udhcpd.pid; do
    [ -s "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null
  done
  ip netns delete lumbrin-phone 2>/dev/null
  ip link delete wlan0 2>/dev/null
fi
