# Sourced by the scenario. The road of a docking and offload with the production programs:
# recordings made the way the camera makes them, the dock switch, the reboot into the docked
# target, the secure session with the simulated controller, its pushes and offload orders, the
# upload to the controller's Apache WebDAV store with a progress bar, and a table of what the store
# holds, each file decrypted with the controller's private key, then its audit files decrypted
# (sim/controller/road.cpp). caldimo runs on the whole of "current" before the finalisation, so the
# phone's fetch in the field (steps/17-phone.sh) arrives in that recording's audit file.

road_results=/run/sim-road.results
road_log=/run/sim-road.log
rm -f "$road_results"
# ${DEMO_SIZE:-128M}: the total size of the clips (bigger makes a longer progress bar).
# The phone's audited fetch (steps/17-phone.sh), when it happened, must reach the controller in
# that recording's audit file.
road_phone=()
[ -s /run/sim-phone.access ] && road_phone=(--phone-access /run/sim-phone.access)
# The controller of the activation (steps/05-activation.sh), with the certificates of its claim.
"$libexec/sim-road" --size "${DEMO_SIZE:-128M}" --results "$road_results" --controller /run/demo-controller \
  "${road_phone[@]}" 2>"$road_log"
road_status=$?
if [ -s "$road_results" ]; then
  while IFS='|' read -r name ok detail; do record "$name" "$ok" "$detail"; done < "$road_results"
fi
if [ "$road_status" -ne 0 ]; then
  printf '\n-- the road failed (exit status %s); the programs said:\n' "$road_status"
  tail -n 30 "$road_log" | show
  record "road" FAIL "sim-road exit status $road_status"
fi
