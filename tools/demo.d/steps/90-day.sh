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
  # How many recordings each trigger started and stopped ("Button 5, Holster 1").
  day_by() {
    sqlite3 -readonly "$day_db" "SELECT group_concat(t || ' ' || n, ', ') FROM (SELECT coalesce($1, '-') AS t,
        count(*) AS n FROM recording_groups_v2 GROUP BY t ORDER BY n DESC, t)" 2>/dev/null
  }
  case "$day_rows" in
    ''|*[!0-9]*) record "recordings of the day" FAIL "$day_rows";;
    *) record "recordings of the day" OK "$day_rows recordings (started: $(day_by start_trigger); stopped: $(day_by stop_trigger)), $day_marks bookmarks";;
  esac
fi

# The GPX track tolmund wrote in the field, as a small map: "." a fix of the track, "S" its first
# and "E" its last, "R" where a recording started or stopped (the positions sarvik stored).
day_gpx=$(ls /tmp/tolmund-gpx/*.gpx 2>/dev/null | head -n 1)
step "the GPX track of the day (${day_gpx:-none})"
if [ -z "$day_gpx" ]; then
  echo "no GPX track (the GNSS step did not run)" | show
  record "GPX track" FAIL "no GPX file in /tmp/tolmund-gpx"
else
  day_marks_pos=$(sqlite3 -readonly "$day_db" "SELECT gps_start_latitude, gps_start_longitude FROM recording_groups_v2
      WHERE gps_start_latitude IS NOT NULL UNION ALL SELECT gps_stop_latitude, gps_stop_longitude
      FROM recording_groups_v2 WHERE gps_stop_latitude IS NOT NULL" 2>/dev/null | tr '|' ' ')
  # The points with a 2D or 3D fix (a point without one carries no position).
  day_points=$(awk 'BEGIN { RS = "</trkpt>" } /<fix>[23]d<\/fix>/ && match($0, /lat="[-0-9.]+" lon="[-0-9.]+"/) {
      split(substr($0, RSTART, RLENGTH), q, "\""); print q[2], q[4] }' "$day_gpx")
  printf '%s\n' "$day_points" | awk -v marks="$day_marks_pos" '
    BEGIN { n = 0 }
    NF == 2 { lat[n] = $1; lon[n] = $2; n++ }
    END {
      if (n == 0) { print "no points"; exit }
      W = 56; H = 10
      a = lat[0]; b = lat[0]; c = lon[0]; d = lon[0]
      for (i = 0; i < n; i++) { if (lat[i] < a) a = lat[i]; if (lat[i] > b) b = lat[i]
                                if (lon[i] < c) c = lon[i]; if (lon[i] > d) d = lon[i] }
      if (b == a) b = a + 1e-9; if (d == c) d = c + 1e-9
      for (y = 0; y < H; y++) for (x = 0; x < W; x++) g[y, x] = " "
      for (i = 0; i < n; i++) g[int((b - lat[i]) / (b - a) * (H - 1) + .5), int((lon[i] - c) / (d - c) * (W - 1) + .5)] = "."
      m = split(marks, mk, /[ \n]+/)
      for (i = 1; i + 1 <= m; i += 2) {
        if (mk[i] < a || mk[i] > b || mk[i + 1] < c || mk[i + 1] > d) continue
        g[int((b - mk[i]) / (b - a) * (H - 1) + .5), int((mk[i + 1] - c) / (d - c) * (W - 1) + .5)] = "R"
      }
      g[int((b - lat[0]) / (b - a) * (H - 1) + .5), int((lon[0] - c) / (d - c) * (W - 1) + .5)] = "S"
      g[int((b - lat[n - 1]) / (b - a) * (H - 1) + .5), int((lon[n - 1] - c) / (d - c) * (W - 1) + .5)] = "E"
      printf "%.5f N +", b; for (x = 0; x < W; x++) printf "-"; print "+"
      for (y = 0; y < H; y++) { printf "%9s |", ""; for (x = 0; x < W; x++) printf "%s", g[y, x]; print "|" }
      printf "%.5f N +", a; for (x = 0; x < W; x++) printf "-"; print "+"
      printf "%11s%.5f E%*s%.5f E\n", "", c, W - 20, "", d
      printf "%d fixes from %.5f,%.5f to %.5f,%.5f\n", n, lat[0], lon[0], lat[n - 1], lon[n - 1]
    }' | show
  day_npoints=$(printf '%s\n' "$day_points" | grep -c .)
  day_nofix=$(( $(grep -c '<trkpt' "$day_gpx") - day_npoints ))
  [ "$day_nofix" -gt 0 ] && echo "($day_nofix more points without a fix left out)" | show
  record "GPX track" OK "$day_npoints fixes in $(basename "$day_gpx")"
fi
