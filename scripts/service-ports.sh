# Port checks of the test services, sourced by scripts/test-services and its
# hooks. The services listen on loopback ports below the kernel's ephemeral
# range (net.ipv4.ip_local_port_range, 32768-60999 on Debian), where no
# outgoing connection of the machine takes its local port, and apart from the
# ports the tests' own servers take (20000-31999, TestSupport::freePort).

# port_free PORT: whether a server could bind 127.0.0.1:PORT now, as the
# services bind it (SO_REUSEADDR: a connection of an earlier run in TIME_WAIT
# does not count).
port_free() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
probe = socket.socket()
probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    probe.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
PY
}

# port_open PORT: whether something listens on 127.0.0.1:PORT.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# port_holders PORT: the sockets that hold the port, as ss shows them.
port_holders() { ss -Htanp "( sport = :$1 )" 2>/dev/null | head -3 | sed 's/^/  /'; }

# in_ephemeral_range PORT
in_ephemeral_range() {
  local low high
  read -r low high < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || return 1
  [ "$1" -ge "$low" ] && [ "$1" -le "$high" ]
}

# require_port SERVICE VARIABLE PORT: 0 when the service can listen on PORT;
# otherwise 1, with a line naming the service, the port, the variable that
# moves it and what holds it. A port inside the ephemeral range is named in a
# warning (an outgoing connection may take it before the service starts).
require_port() {
  local service="$1" variable="$2" port="$3"
  if in_ephemeral_range "$port"; then
    echo "test-services: warning: port $port of $service lies in the kernel's ephemeral range" \
      "($(tr '\t' '-' < /proc/sys/net/ipv4/ip_local_port_range)), where an outgoing connection may take it;" \
      "$variable moves it" >&2
  fi
  port_free "$port" && return 0
  echo "test-services: port $port of $service is taken ($variable moves it):" >&2
  port_holders "$port" >&2
  return 1
}

# require_ports: require_port for each "SERVICE VARIABLE PORT" line of its
# input (a hook's ports); 1 when any is taken.
require_ports() {
  local failed=0 service variable port
  while read -r service variable port; do
    require_port "$service" "$variable" "$port" || failed=1
  done
  return "$failed"
}
