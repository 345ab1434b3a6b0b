#!/bin/bash
# with_xvfb.sh [--tray] COMMAND...: runs COMMAND on a fresh Xvfb display of its own, with the
# trayer tray host on it when --tray is given; both are stopped on every exit path.
set -euo pipefail
tray=0
if [[ "${1:-}" == "--tray" ]]; then tray=1; shift; fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

# A display number no other server holds: Xvfb refuses a taken one, so try a few.
display=""
for n in $(seq $((100 + $$ % 400)) $((120 + $$ % 400))); do
  [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 50); do
    [[ -S /tmp/.X11-unix/X$n ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -S /tmp/.X11-unix/X$n ]]; then pids+=("$pid"); display=":$n"; break; fi
  kill "$pid" 2>/dev/null || true
done
[[ -n "$display" ]] || { echo "no Xvfb display could be started" >&2; exit 1; }
export DISPLAY="$display"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb

if (( tray )); then
  trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 &
  pids+=("$!")
  for _ in $(seq 50); do
    xdotool search --class trayer >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

"$@"
