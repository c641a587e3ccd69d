# Sourced by the scenario. A morning in the field before the docking, with the production programs
# of the operation state (sim/controller/field.cpp): sarvik, plimsor, prandel on a umockdev gauge
# and kestrove on the mocked key device; a key press records (a real clip from the simulated
# recording service), the battery falls to 7 % and prandel warns, a long press toggles stealth and
# another toggles it back, a bookmark goes into sarvik's database, a second press ends the
# recording; a holster draw records through vorlick on the fake BlueZ and a key press ends it; a
# last recording ends as "Battery Low" on prandel's LowPower. Its failure is recorded in the
# summary; the docking still runs.

# ${DEMO_FIELD_SECONDS:-6}: how long the first recording runs.
run_step field "the morning in the field" 240 sim-field --seconds "${DEMO_FIELD_SECONDS:-6}"
