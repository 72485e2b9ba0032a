# Starts and stops a private pulseaudio with a null sink, so that ALSA's "default"
# device is a real output paced in real time. Everything the server and its
# clients keep (socket, cookie, state) lives in the given folder.
# Source this file, then: start_sound_server DIR; ...; stop_sound_server
PELLUMO_PULSE_PID=""
start_sound_server() {
  local dir="$1"
  mkdir -p "$dir/runtime" "$dir/home/.config/pulse"
  dir="$(cd "$dir" && pwd)"
  chmod 700 "$dir/runtime"
  export XDG_RUNTIME_DIR="$dir/runtime"
  export PULSE_RUNTIME_PATH="$dir/runtime/pulse"
  export PULSE_STATE_PATH="$dir/home/.config/pulse"
  export PULSE_COOKIE="$dir/home/.config/pulse/cookie"
  # Clients must not find a user's own server or start one of their own.
  unset PULSE_SERVER
  export PULSE_CLIENTCONFIG="$dir/client.conf"
  echo "autospawn = no" >"$PULSE_CLIENTCONFIG"
  # A stale server from an aborted run would hold the socket.
  if [ -f "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; rm -f "$dir/pid"; fi
  HOME="$dir/home" pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --load="module-null-sink sink_name=nul" --load=module-native-protocol-unix \
    >"$dir/pulseaudio.log" 2>&1 &
  PELLUMO_PULSE_PID=$!
  echo "$PELLUMO_PULSE_PID" >"$dir/pid"
  local i
  for i in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then
      # The server stands in for a sound card, which keeps its pace however busy
      # the machine is: where allowed, all its threads (also the one that takes
      # the clients' sound) get real-time scheduling, so that tests and soak runs
      # measure the player, not the server starved by other work.
      local task
      for task in /proc/"$PELLUMO_PULSE_PID"/task/*; do
        chrt -r -p 5 "${task##*/}" >/dev/null 2>&1 || true
      done
      return 0
    fi
    if ! kill -0 "$PELLUMO_PULSE_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "sound server did not start; see $dir/pulseaudio.log" >&2
  cat "$dir/pulseaudio.log" >&2 || true
  return 1
}
stop_sound_server() {
  if [ -n "$PELLUMO_PULSE_PID" ]; then
    kill "$PELLUMO_PULSE_PID" 2>/dev/null || true
    wait "$PELLUMO_PULSE_PID" 2>/dev/null || true
    PELLUMO_PULSE_PID=""
  fi
}
