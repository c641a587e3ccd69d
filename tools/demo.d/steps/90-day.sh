# Sourced by the scenario, after the docking. The recordings of the day as the recording database
# holds them: sarvik's live database, read with sqlite3 (every program that writes it has ended).

day_db=/tmp/bwc.db
step "the recordings of the day in sarvik's database ($day_db)"
if [ ! -s "$day_db" ]; then
  echo "no database at $day_db" | show
  record "recordings of the day" FAIL "no database at $day_db"
else
  day_rows=$(sqlite3 -readonly "$day_db" "SELECT count(*) FROM recording_groups_v2" 2>&1)
  sqlite3 -readonly -header -column "$day_db" "
    SELECT r.id AS id, substr(r.recording_id_bwc, 1, 8) AS recording, r.start_trigger AS started_by,
           r.stop_trigger AS stopped_by, substr(r.starttime, 12, 8) AS start, substr(r.stoptime, 12, 8) AS stop,
           CASE WHEN r.gps_start_latitude IS NULL THEN '-'
                ELSE printf('%.4f,%.4f', r.gps_start_latitude, r.gps_start_longitude) END AS start_position,
           CASE WHEN r.gps_stop_latitude IS NULL THEN '-'
                ELSE printf('%.4f,%.4f', r.gps_stop_latitude, r.gps_stop_longitude) END AS stop_position,
           (SELECT count(*) FROM bookmark b WHERE b.record_id = r.id) AS marks,
           coalesce((SELECT group_concat(b.description, '; ') FROM bookmark b WHERE b.record_id = r.id), '') AS bookmark
    FROM recording_groups_v2 r ORDER BY r.id" 2>&1 | show
  day_marks=$(sqlite3 -readonly "$day_db" "SELECT count(*) FROM bookmark" 2>&1)
  case "$day_rows" in
    ''|*[!0-9]*) record "recordings of the day" FAIL "$day_rows";;
    *) record "recordings of the day" OK "$day_rows recordings, $day_marks bookmarks in the database";;
  esac
fi
