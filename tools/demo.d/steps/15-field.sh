# Sourced by the scenario. A morning in the field before the docking, with the production programs
# of the operation state (sim/controller/field.cpp): sarvik, plimsor and kestrove on the mocked key
# device; a key press records (a real clip from the simulated recording service), a long press
# toggles stealth and another toggles it back, a bookmark goes into sarvik's database, a second
# press ends the recording. Its failure is recorded in the summary; the docking still runs.

field_results=/run/sim-field.results
field_log=/run/sim-field.log
rm -f "$field_results"
# ${DEMO_FIELD_SECONDS:-6}: how long the recording runs.
timeout 180 "$libexec/sim-field" --seconds "${DEMO_FIELD_SECONDS:-6}" --results "$field_results" 2>"$field_log"
field_status=$?
if [ -s "$field_results" ]; then
  while IFS='|' read -r name ok detail; do record "$name" "$ok" "$detail"; done < "$field_results"
fi
if [ "$field_status" -ne 0 ]; then
  printf '\n-- the morning in the field failed (exit status %s); the programs said:\n' "$field_status"
  tail -n 30 "$field_log" | show
  record "field" FAIL "sim-field exit status $field_status"
fi
