#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the demonstration from a build tree: two pairs of example
# applications that exchange host and suite messages through the service
# manager, each printing what it receives (ping and pong, then the echo
# client and server of docs/guide.md). Starts a private session bus when none is reachable, and
# ends everything it started. Exit status 0 when every answer came.
#
# Usage: scripts/run-demo.sh BUILD_DIR
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
service=$build/service/tarvik-service-manager
ping=$build/examples/tarvik_example_ping
pong=$build/examples/tarvik_example_pong
echo_server=$build/examples/tarvik_example_echo_server
echo_client=$build/examples/tarvik_example_echo_client
for program in "$service" "$ping" "$pong" "$echo_server" "$echo_client"; do
  if [ ! -x "$program" ]; then
    echo "run-demo: $program is missing; build the project first" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/tarvik-demo-XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# waits up to $1 seconds until the command after it succeeds
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.05
  done
}

bus_reachable() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || return 1
  command -v dbus-send >/dev/null || return 1
  dbus-send --session --dest=org.freedesktop.DBus --type=method_call --print-reply \
    /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1
}

if bus_reachable; then
  echo "run-demo: using the session bus at $DBUS_SESSION_BUS_ADDRESS"
else
  cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$build/service/dbus-services</servicedir>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=3 3>"$work/address" 2>"$work/bus.log" &
  pids+=($!)
  wait_until 10 test -s "$work/address" || { echo "run-demo: the bus did not start" >&2; exit 1; }
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/address")
  export DBUS_SESSION_BUS_ADDRESS
  echo "run-demo: started a private session bus at $DBUS_SESSION_BUS_ADDRESS"
fi
unset DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE

# true once the service manager that we started owns its name
service_owned() {
  dbus-send --session --dest=org.freedesktop.DBus --type=method_call --print-reply \
    /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
    string:com.brenlo.Tarvik.ServiceManager4 2>/dev/null | grep -q "uint32 $service_pid\$"
}
"$service" --address "$DBUS_SESSION_BUS_ADDRESS" 2>"$work/service.log" &
service_pid=$!
pids+=($service_pid)
service_settled() { service_owned || ! kill -0 "$service_pid" 2>/dev/null; }
wait_until 10 service_settled || true
if kill -0 "$service_pid" 2>/dev/null; then
  echo "run-demo: service manager running (pid $service_pid)"
elif grep -q "another service manager" "$work/service.log"; then
  # One already serves this bus; that one will do.
  echo "run-demo: a service manager already runs on this bus"
else
  cat "$work/service.log" >&2
  exit 1
fi

# run_pair SERVER CLIENT: starts SERVER, waits until it says it is ready,
# runs CLIENT, and waits for SERVER to end; both must end with status 0.
run_pair() {
  local server=$1 client=$2 name
  name=$(basename "$server")
  "$server" > >(tee "$work/$name.log") &
  local server_pid=$!
  pids+=($server_pid)
  if ! wait_until 30 grep -qs "ready" "$work/$name.log"; then
    echo "run-demo: $name did not get ready" >&2
    exit 1
  fi
  local status=0 server_status=0
  "$client" || status=$?
  wait "$server_pid" || server_status=$?
  [ "$status" -eq 0 ] && [ "$server_status" -eq 0 ] || {
    echo "run-demo: failed ($(basename "$client") $status, $name $server_status)" >&2
    cat "$work/service.log" >&2
    exit 1
  }
}
run_pair "$pong" "$ping"
run_pair "$echo_server" "$echo_client"
echo "run-demo: done"
