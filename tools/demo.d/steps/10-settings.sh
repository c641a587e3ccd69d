# Sourced by the scenario. The settings service (brelloch) with its installed plug-ins: one update
# with a valid and an invalid value, the rejected key in the answer, and the stored value read back.

settings_bus() {
  timeout 15 gdbus call --system --dest com.norv.bwc.Tessor --object-path /com/norv/bwc/Tessor \
    --timeout 10 --method "com.norv.bwc.Tessor.$1" "${@:2}" 2>&1
}

settings_run() {
  local d pid out upd get
  # The directories its unit and the platform provide, owned by the daemon's user.
  for d in /etc/tessor /run/kestrove /etc/steddle; do
    mkdir -p "$d" && chown ranfel:ranfel "$d"
  done
  /usr/bin/brelloch -n -d /usr/lib/tessor > /run/brelloch.log 2>&1 &
  settings_pid=$!
  for _ in $(seq 100); do grep -q "Acquired the name com.norv.bwc.Tessor" /run/brelloch.log && break; sleep 0.1; done
  for _ in $(seq 50); do settings_bus get_conf "[]" >/dev/null && break; sleep 0.1; done
  if ! settings_bus get_conf "[]" >/dev/null; then
    tail -n 20 /run/brelloch.log | show
    record "settings" FAIL "brelloch did not come up on the bus"; return
  fi
  grep -o "plugin [a-z]* installed" /run/brelloch.log | show

  out=$(settings_bus get_conf "['recording_resolution', 'gps_enabled']")
  echo "get_conf ['recording_resolution', 'gps_enabled'] -> $out" | show
  upd=$(settings_bus update_conf "{'recording_resolution': '1280x720', 'gps_db_dump_interval': '7201'}")
  echo "update_conf {'recording_resolution': '1280x720', 'gps_db_dump_interval': '7201'} -> $upd   (rejected keys)" | show
  get=$(settings_bus get_conf "['recording_resolution', 'gps_db_dump_interval']")
  echo "get_conf ['recording_resolution', 'gps_db_dump_interval'] -> $get" | show
  [ -e /etc/tessor/kestrove.cfg ] && { echo "/etc/tessor/kestrove.cfg:"; cat /etc/tessor/kestrove.cfg; } | show

  case "$upd" in
    *"'gps_db_dump_interval'"*) ;;
    *) record "settings" FAIL "the invalid value was not rejected: $upd"; return;;
  esac
  case "$upd" in *recording_resolution*) record "settings" FAIL "the valid value was rejected: $upd"; return;; esac
  case "$get" in
    *"'recording_resolution': '1280x720'"*) ;;
    *) record "settings" FAIL "read back: $get"; return;;
  esac
  case "$get" in
    *"'gps_db_dump_interval': '7201'"*) record "settings" FAIL "the rejected value was stored: $get"; return;;
  esac
  record "settings" OK "1 key stored and read back, 1 invalid rejected"
}

settings_stop() {
  [ -n "${settings_pid:-}" ] || return 0
  kill -TERM "$settings_pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$settings_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$settings_pid" 2>/dev/null
  wait "$settings_pid" 2>/dev/null
  settings_pid=""
}

settings_pid=""
step "settings: brelloch stores a valid value, rejects an invalid one, and reads back"
settings_run
settings_stop
