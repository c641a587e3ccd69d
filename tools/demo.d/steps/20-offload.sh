# Sourced by the scenario. The upload engine (velmar) finalises the recording folder "current" on
# the card and offloads it, encrypted, to the controller's WebDAV store (Apache httpd with client
# certificates on loopback); every uploaded media file is then decrypted with the key file and the
# controller's private key and compared with the original.

offload_webdav=$here/../../tests/harness/webdav
offload_work=/tmp/demo-offload
offload_card=/var/spool/storage/SD_DISK
offload_store=$offload_work/store
offload_port=8443
offload_pid=""

offload_velmar() { bus --dest com.norv.bwc.Velmar --object-path /com/norv/bwc/Velmar "$@" 2>&1; }
offload_prop() {  # the value of one status property, "?" when it cannot be read
  local out
  out=$(timeout 10 gdbus call --system --dest com.norv.bwc.Velmar --object-path /com/norv/bwc/Velmar \
          --method org.freedesktop.DBus.Properties.Get com.norv.bwc.Velmar "$1" 2>/dev/null) || { echo "?"; return; }
  out=${out#*<}; echo "${out%%>*}"
}
offload_json() {  # offload_json FILE KEY [SUBKEY]: a string member of a key file
  python3 -c 'import json,sys
v = json.load(open(sys.argv[1]))
for k in sys.argv[2:]: v = v[k]
print(v)' "$@"
}
# Decrypts ENC with its key file: the content key is unwrapped (RSA-OAEP) with the controller's
# private key, the IV comes from the key file.
offload_decrypt() {  # offload_decrypt ENC KEYFILE PEM OUT
  local key iv algo cipher=-aes-256-cbc
  key=$(offload_json "$2" WrappedContentKey EncryptedKey | base64 -d |
          openssl pkeyutl -decrypt -inkey "$3" -pkeyopt rsa_padding_mode:oaep | od -An -tx1 | tr -d ' \n') || return 1
  iv=$(offload_json "$2" ContentEncryptionIV | base64 -d | od -An -tx1 | tr -d ' \n') || return 1
  algo=$(offload_json "$2" EncryptionAgent EncryptionAlgorithm 2>/dev/null)
  [ "$algo" = AES_CBC_128 ] && cipher=-aes-128-cbc
  [ -n "$key" ] && [ -n "$iv" ] && openssl enc -d "$cipher" -K "$key" -iv "$iv" -in "$1" -out "$4"
}
offload_clip() {  # offload_clip PATH PATTERN: two seconds of H.264 video and Opus audio in Matroska
  timeout 60 gst-launch-1.0 -q videotestsrc num-buffers=20 pattern="$2" ! video/x-raw,width=320,height=240,framerate=10/1 \
    ! openh264enc bitrate=128000 ! h264parse ! queue ! matroskamux name=m ! filesink location="$1" \
    audiotestsrc num-buffers=20 samplesperbuffer=4800 ! audio/x-raw,rate=48000 ! opusenc ! queue ! m. >/dev/null 2>&1
}
offload_stop() {
  if [ -n "$offload_pid" ]; then
    kill -TERM "$offload_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$offload_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$offload_pid" 2>/dev/null
    wait "$offload_pid" 2>/dev/null
    offload_pid=""
  fi
  "$offload_webdav/webdav-server" stop --run "$offload_work/run" >/dev/null 2>&1
}

offload_fail() {  # offload_fail DETAIL: the daemon's last lines, then the outcome
  [ -e "$offload_work/velmar.log" ] && grep -v "DBus method:" "$offload_work/velmar.log" | tail -n 15 | show
  record "offload" FAIL "$1"
}

offload_run() {
  local rec clip name id st done_at="" t m r u
  rm -rf "$offload_work" && mkdir -p "$offload_work/orig"

  echo "throw-away PKI, Apache WebDAV store with client certificates on 127.0.0.1:$offload_port" | show
  "$offload_webdav/make-test-pki" "$offload_work/pki" || { record "offload" FAIL "make-test-pki failed"; return; }
  if ! "$offload_webdav/webdav-server" start --run "$offload_work/run" --store "$offload_store" \
         --pki "$offload_work/pki" --port "$offload_port" > "$offload_work/webdav.log" 2>&1; then
    show < "$offload_work/webdav.log"
    record "offload" FAIL "the WebDAV server did not start"; return
  fi

  # The camera's certificate directory and the controller's wrap key (a key model of a fresh RSA key).
  mkdir -p /etc/bwc/certs
  cp "$offload_work/pki/client/"* /etc/bwc/certs/
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$offload_work/wrap.pem" 2>/dev/null
  local n
  n=$(openssl rsa -in "$offload_work/wrap.pem" -noout -modulus | sed 's/^Modulus=//' | xxd -r -p | base64 -w0)
  printf '{"Created": "2024-03-01T10:00:00Z", "Identifier": "km-demo", "e": "AQAB", "kid": "kid-demo", "n": "%s", "name": "Demo wrap key", "State": "enabled", "Updated": "2024-03-01T10:00:00Z", "Version": "1"}\n' \
    "$n" > /etc/bwc/pubwrapkey.json

  # The recording folder as the recorders leave it: two recordings, clips with their descriptions,
  # one audit file per recording, and a GPS track that is never uploaded.
  echo "recording folder \"current\" on the card:" | show
  mkdir -p "$offload_card/current/audit" "$offload_card/current/gps"
  for rec in REC1:clip_0001:smpte REC1:clip_0002:ball REC2:clip_0001:snow; do
    IFS=: read -r r clip t <<<"$rec"
    mkdir -p "$offload_card/current/$r/video"
    offload_clip "$offload_card/current/$r/video/$clip.mkv" "$t" ||
      { record "offload" FAIL "gst-launch-1.0 could not make $r/$clip.mkv"; return; }
    printf '<Clip><StartTime>2024-05-01T10:00:00Z</StartTime><StopTime>2024-05-01T10:00:02Z</StopTime></Clip>' \
      > "$offload_card/current/$r/video/$clip.xml"
    printf '<Recording RecordingToken="tok-%s"><TriggerName>button</TriggerName></Recording>' "$r" \
      > "$offload_card/current/$r/recording.xml"
    printf '{"ResourceID": "tok-%s", "Entries": []}' "$r" > "$offload_card/current/audit/$r.audit"
  done
  printf '<gpx/>' > "$offload_card/current/gps/track.gpx"
  (cd "$offload_card/current" && find . -type f -name '*.mkv' -exec sha256sum {} + | sort -k2) > "$offload_work/orig/media.sha256"
  (cd "$offload_card/current" && find . -type f -name '*.audit' -exec sha256sum {} + | sort -k2) > "$offload_work/orig/audit.sha256"
  (cd "$offload_card/current" && find . -type f | sort | xargs ls -l | awk '{printf "%9d  %s\n", $5, $9}') | show

  echo "starting /usr/bin/velmar -i 127.0.0.1 -P $offload_port -s $offload_card -c /etc/bwc/certs -k /etc/bwc/pubwrapkey.json -d lo -r" | show
  G_MESSAGES_DEBUG="" /usr/bin/velmar -i 127.0.0.1 -P "$offload_port" -s "$offload_card" -c /etc/bwc/certs \
    -k /etc/bwc/pubwrapkey.json -d lo -r > "$offload_work/velmar.log" 2>&1 &
  offload_pid=$!
  for _ in $(seq 100); do
    offload_velmar --method org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 && break
    kill -0 "$offload_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! offload_velmar --method org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1; then
    offload_fail "velmar did not come up on the bus"; return
  fi
  for _ in $(seq 20); do [ "$(offload_prop RecordingsStatus)" = 1 ] && break; sleep 0.5; done
  echo "HasRecordings=$(offload_prop HasRecordings) RecordingsStatus=$(offload_prop RecordingsStatus)" | show

  m=$(offload_velmar --method com.norv.bwc.Velmar.FinalizeRecordings "{}")
  echo "FinalizeRecordings {} -> $m" | show
  [ "$m" = "(true,)" ] || { offload_fail "FinalizeRecordings answered $m"; return; }
  name=$(cd "$offload_card" && ls -d docked_* 2>/dev/null | head -n 1)
  id=${name#docked_}
  echo "the folder is now $name" | show

  m=$(offload_velmar --method com.norv.bwc.Velmar.UploadManifests)
  echo "UploadManifests -> $m" | show
  for _ in $(seq 30); do case "$(offload_prop ManifestUploadStatus)" in 2|3) break;; esac; sleep 1; done
  echo "ManifestUploadStatus=$(offload_prop ManifestUploadStatus)" | show
  # The cached manifest status follows at the latest at the daemon's next status pass.
  for _ in $(seq 10); do
    u=$(offload_velmar --method com.norv.bwc.Velmar.UploadRecordings)
    [ "$u" = "()" ] && break; sleep 1
  done
  echo "UploadRecordings -> $u" | show
  [ "$u" = "()" ] || { offload_fail "UploadRecordings answered $u"; return; }

  # Progress, once a second, bounded.
  for t in $(seq 60); do
    st=$(offload_prop RecordingsUploadStatus)
    printf '%3ds  RecordingsUploadStatus=%s RecordingsStatus=%s HasRecordings=%s files in the store=%s\n' \
      "$t" "$st" "$(offload_prop RecordingsStatus)" "$(offload_prop HasRecordings)" \
      "$(find "$offload_store" -type f | wc -l)" | show
    case "$st" in 2|3) done_at=$t; break;; esac
    sleep 1
  done
  [ -n "$done_at" ] || { offload_fail "no final upload status within 60 s"; return; }
  for _ in $(seq 20); do [ -e "$offload_store/manifests/manifest_$id.json.complete" ] && break; sleep 0.5; done

  echo "the WebDAV store holds:" | show
  (cd "$offload_store" && find . -type f | sort | xargs ls -l | awk '{printf "%9d  %s\n", $5, $9}') | show
  local left
  left=$(cd "$offload_card" && ls -d docked_* current 2>/dev/null | tr '\n' ' ')
  echo "left on the card: ${left:-nothing (the folder was removed after its upload)}" | show

  # Each media and audit file decrypted and compared with the original.
  local ok=0 bad=0 sum orig f rel plain
  printf '%-26s %-26s %-5s %-10s %s\n' "ON THE CARD" "IN THE STORE" KEY DECRYPTED "SHA256 AGAINST THE ORIGINAL" | show
  while read -r sum rel; do
    rel=${rel#./}
    f=$offload_store/$name/$rel
    [ "${rel%.audit}" != "$rel" ] && f=$offload_store/$name/${rel%.audit}.json
    plain=$offload_work/plain
    local kf=no dec=no cmp=differs
    [ -e "$f.key" ] && kf=yes
    if [ -e "$f" ] && [ "$kf" = yes ] && offload_decrypt "$f" "$f.key" "$offload_work/wrap.pem" "$plain" 2>/dev/null; then
      dec=yes
      [ "$(sha256sum < "$plain" | cut -d' ' -f1)" = "$sum" ] && cmp="same (${sum:0:12}...)"
    fi
    printf '%-26s %-26s %-5s %-10s %s\n' "$rel" "${f#"$offload_store/$name/"}" "$kf" "$dec" "$cmp" | show
    case "$cmp" in same*) ok=$((ok + 1));; *) bad=$((bad + 1));; esac
  done < <(cat "$offload_work/orig/media.sha256" "$offload_work/orig/audit.sha256")

  local manifest=no complete=no gps=no
  [ -e "$offload_store/$name/gps/track.gpx" ] && gps=yes
  echo "gps/track.gpx in the store: $gps (never uploaded)" | show
  [ -e "$offload_store/manifests/manifest_$id.json" ] && manifest=yes
  [ -e "$offload_store/manifests/manifest_$id.json.complete" ] && complete=yes
  if [ "$manifest" = yes ]; then
    echo "manifest_$id.json (excerpt):" | show
    jq -c 'to_entries | map(select(.value | type != "array" and type != "object")) | from_entries' \
      "$offload_store/manifests/manifest_$id.json" 2>&1 | cut -c1-300 | show
  fi
  echo "manifest: $manifest, \".complete\" marker: $complete, upload status $st after ${done_at}s" | show
  if [ "$st" = 2 ] && [ "$bad" = 0 ] && [ "$ok" -gt 0 ] && [ "$manifest" = yes ] && [ "$complete" = yes ] &&
     [ "$gps" = no ]; then
    record "offload" OK "$ok files decrypted = originals, manifest + .complete, ${done_at}s"
  else
    offload_fail "status $st, $ok same, $bad not, manifest $manifest, .complete $complete, gps $gps"
  fi
}

step "offload: velmar uploads \"current\", encrypted, to the controller's WebDAV store"
offload_run
offload_stop
