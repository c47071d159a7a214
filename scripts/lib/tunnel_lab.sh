# A real tunnel on this machine, for scripts/demo and bench/e2e (sourced, not run): two network
# namespaces joined by a veth pair, the loopback test server in one, tunnelext in the other, driven by
# crvn-hostctl. Everything started here is recorded and stopped by pid in lab_stop, which also stops
# whatever else runs in the lab's namespaces and removes them; lab_cleanup does that and removes the
# temporary directory. The caller runs it on every exit path (trap).
#
# The caller sets LAB_NAME (a prefix for the namespaces) and LAB_BIN (the directory of the build that
# holds tunnelext, crvn-hostctl and crvn-test-peer), calls lab_private_run first, and then the steps.

LAB_SERVER4=192.0.2.1
LAB_CLIENT4=192.0.2.2
LAB_SERVER6=2001:db8::1
LAB_CLIENT6=2001:db8::2
LAB_TUNNEL_SERVER4=10.8.0.1
LAB_TUNNEL_SERVER6=fd00:8::1
LAB_HOSTCTL_SOCKET=/run/corvane/xpc/corvane.platform.hostctl.sock

lab_pids=()
# Readers of what lab_pids write (a tee that shows a log as it grows): they end by themselves once
# their writers have gone, and lab_stop waits for that before it ends them.
lab_readers=()
lab_namespaces=()
LAB_DIR=""

lab_say() { printf '%s\n' "$*"; }
lab_fail() { printf 'FAILED: %s\n' "$*" >&2; return 1; }

# Re-runs the calling script ($LAB_SELF, an absolute path, with "$@") in a mount namespace of its own, where /run/corvane (host
# control's and the extension's sockets) is a fresh tmpfs: the machine's own /run/corvane is never
# touched, and two runs never meet. The namespaces stay visible to `ip netns`. A /run/corvane made
# only to mount on goes again at the end (lab_release_run).
lab_private_run() {
  if [ -z "${CRVN_LAB_PRIVATE:-}" ]; then
    export CRVN_LAB_PRIVATE=1
    # The process that owns the mount namespace made here (exec keeps its pid): only it sweeps the
    # namespace at the end (lab_strays), never a run that inherited the variable.
    export CRVN_LAB_OWNER=$$
    if [ ! -e /run/corvane ]; then export CRVN_LAB_MADE_RUN_DIR=1; fi
    exec unshare -m --propagation private /bin/sh -c \
      'mkdir -p /run/corvane && mount -t tmpfs -o mode=0755 crvn-lab /run/corvane && exec "$@"' sh "$LAB_SELF" "$@"
  fi
}

# At the very end, once nothing uses it: the private /run/corvane is unmounted, and the folder it was
# mounted on goes when this run made it and no other mount namespace mounts on that same folder (another
# run that began meanwhile): removing it would take that run's mount away.
lab_release_run() {
  [ -n "${CRVN_LAB_MADE_RUN_DIR:-}" ] || return 0
  CRVN_LAB_MADE_RUN_DIR=
  umount /run/corvane 2>/dev/null || return 0
  lab_run_dir_mounted_elsewhere || rmdir /run/corvane 2>/dev/null || true
}

# Whether another mount namespace has a mount on this /run's folder corvane: one at /run/corvane whose
# parent mount is the file system that holds this /run.
lab_run_dir_mounted_elsewhere() {
  local own dev proc ns seen=" "
  own=$(readlink /proc/self/ns/mnt)
  dev=$(stat -c '%Hd:%Ld' /run)
  for proc in /proc/[0-9]*; do
    ns=$(readlink "$proc/ns/mnt" 2>/dev/null) || continue
    case "$seen" in *" $ns "*) continue ;; esac
    seen="$seen$ns "
    [ "$ns" != "$own" ] || continue
    awk -v dev="$dev" '{ fs[$1] = $3 } $5 == "/run/corvane" { parent[$2] = 1 }
                       END { for (p in parent) if (fs[p] == dev) exit 0; exit 1 }' "$proc/mountinfo" 2>/dev/null && return 0
  done
  return 1
}

# Makes the temporary directory (0700) that holds the profile, the options and the logs.
lab_tempdir() {
  LAB_DIR=$(mktemp -d "/tmp/${LAB_NAME}.XXXXXX")
  chmod 0700 "$LAB_DIR"
}

# Copies the logs to $1 and writes the secrets of the run ($2...) beside them (0600), for a check that
# no log shows one. Call it after lab_stop (the logs are whole then) and before lab_remove_dir.
lab_keep_logs() {
  local to=$1
  shift
  [ -n "$LAB_DIR" ] && [ -d "$LAB_DIR" ] || return 0
  mkdir -p "$to"
  find "$LAB_DIR" -name '*.log' -exec cp {} "$to/" \;
  (umask 077 && printf '%s\n' "$@" >"$to/secrets")
}

# Ends the processes $@: SIGTERM, and SIGKILL to those still there after 5 s; returns once each has
# gone. A killed process can take a while to leave (a sanitizer build's more so, a loaded machine's
# more still), and what comes next (the namespace's removal, a check that nothing runs there) must find
# it gone.
lab_end_pids() {
  local pid
  [ $# -gt 0 ] || return 0
  for pid in "$@"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "$@"; do
    for _ in $(seq 50); do
      lab_pid_gone "$pid" && break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    until lab_pid_gone "$pid"; do sleep 0.1; done
  done
}

# Whether process $1 has gone: no such process, or only its exit status is left for its parent to
# collect (a zombie is in no namespace and holds nothing).
lab_pid_gone() {
  local state
  state=$(sed -n 's/^.*) \([A-Za-z]\).*$/\1/p' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

# Waits at most 5 s for each of the processes $@ to end by itself, then ends those still there
# (lab_end_pids); returns once each has gone.
lab_await_pids() {
  local pid
  for pid in "$@"; do
    for _ in $(seq 50); do
      lab_pid_gone "$pid" && break
      sleep 0.1
    done
  done
  lab_end_pids "$@"
}

# Ends the process group $1 (a child of this shell that leads it, and whatever it started there):
# SIGTERM, and SIGKILL to those still there after 5 s; returns once none of them is left.
lab_end_group() {
  kill -TERM -- "-$1" 2>/dev/null || true
  for _ in $(seq 50); do
    lab_group_gone "$1" && break
    sleep 0.1
  done
  kill -KILL -- "-$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  until lab_group_gone "$1"; do sleep 0.1; done
}

# Whether no process of the group $1 is left but zombies.
lab_group_gone() {
  ps -e -o pgid= -o stat= | awk -v group="$1" '$1 == group && $2 !~ /^Z/ { left = 1 } END { exit left }'
}

# The processes of the mount namespace that this process made (lab_private_run) outside its own
# process group, one pid a line: what the programs the lab started left behind as they ended (a look
# under way that their end cut short), or what a user started there with nsenter -m. Nothing where this
# process did not make its mount namespace itself.
lab_strays() {
  [ "${CRVN_LAB_OWNER:-}" = "$$" ] || return 0
  local ns group
  ns=$(readlink /proc/$$/ns/mnt | tr -dc 0-9)
  group=$(ps -o pgid= -p $$ | tr -dc 0-9)
  ps -e -o pid=,pgid=,mntns= | awk -v ns="$ns" -v group="$group" '$3 == ns && $2 != group { print $1 }'
}

# Stops what the lab started, then whatever else runs in its namespaces (what a user started there from
# another shell, with nsenter, and what its programs left behind), and removes the namespaces.
lab_stop() {
  local ns
  lab_end_pids "${lab_pids[@]}"
  lab_pids=()
  lab_await_pids "${lab_readers[@]}"
  lab_readers=()
  for ns in "${lab_namespaces[@]}"; do
    # shellcheck disable=SC2046 # one pid per word
    lab_end_pids $(ip netns pids "$ns" 2>/dev/null)
    ip netns del "$ns" 2>/dev/null || true
  done
  lab_namespaces=()
  # shellcheck disable=SC2046 # one pid per word
  lab_end_pids $(lab_strays)
}

lab_remove_dir() {
  if [ -n "$LAB_DIR" ] && [ -d "$LAB_DIR" ]; then
    rm -rf "$LAB_DIR"
  fi
}

lab_cleanup() {
  lab_stop
  lab_remove_dir
  lab_release_run
}

# The two namespaces ($LAB_SERVER_NS, $LAB_CLIENT_NS) and the veth pair between them, both families,
# with the same MTU as the tunnel's carrier.
lab_namespaces_up() {
  LAB_SERVER_NS="${LAB_NAME}-srv"
  LAB_CLIENT_NS="${LAB_NAME}-cli"
  ip netns add "$LAB_SERVER_NS"
  lab_namespaces+=("$LAB_SERVER_NS")
  ip netns add "$LAB_CLIENT_NS"
  lab_namespaces+=("$LAB_CLIENT_NS")
  ip -n "$LAB_CLIENT_NS" link add veth-cli type veth peer name veth-srv netns "$LAB_SERVER_NS"
  lab_link_up "$LAB_SERVER_NS" veth-srv "$LAB_SERVER4" "$LAB_SERVER6"
  lab_link_up "$LAB_CLIENT_NS" veth-cli "$LAB_CLIENT4" "$LAB_CLIENT6"
}

# In namespace $1: loopback up, device $2 with $3/24 and $4/64, up.
lab_link_up() {
  ip -n "$1" -batch - <<EOF
link set lo up
addr add $3/24 dev $2
addr add $4/64 dev $2 nodad
link set $2 up
EOF
}

# Runs the command $2... until it succeeds, for at most $1 seconds; false when it never does.
lab_wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# Reads lines of `file` until one holds `text`, for at most `seconds`; false when it never does.
lab_wait_line() { lab_wait_until "$3" lab_has_line "$1" "$2"; }
lab_has_line() { grep -q -- "$2" "$1" 2>/dev/null; }

# Writes the test server's user $1 with the password $2 to $LAB_DIR/users (mode 0600), for its
# --auth-file: only shell builtins see the password, never a process's arguments.
lab_users() {
  (umask 077 && printf '%s:%s\n' "$1" "$2" >"$LAB_DIR/users")
  LAB_USERS=$LAB_DIR/users
}

# Starts crvn-test-peer in the server namespace with the given flags (the address is always the
# server's) and waits for it to listen; it writes the matching client profile to $LAB_DIR/client.crvn.
# Its stdin is the fifo $LAB_DIR/peer.in (commands), its output goes to $LAB_DIR/peer.log.
lab_peer_start() {
  mkfifo "$LAB_DIR/peer.in"
  # Each program gets a session of its own, so a Ctrl-C at the terminal reaches only the script, which
  # then stops them in order.
  setsid ip netns exec "$LAB_SERVER_NS" "$LAB_BIN/tests/peer/crvn-test-peer" --listen "$LAB_SERVER4" \
    --client-profile "$LAB_DIR/client.crvn" "$@" <"$LAB_DIR/peer.in" >"$LAB_DIR/peer.log" 2>&1 &
  lab_pids+=($!)
  LAB_PEER_PID=$!
  # Held open here, so the peer's console stays open until the end.
  exec {LAB_PEER_IN}>"$LAB_DIR/peer.in"
  if ! lab_wait_line "$LAB_DIR/peer.log" "^LISTENING " 20; then
    cat "$LAB_DIR/peer.log" >&2
    lab_fail "the test server did not start"
    return 1
  fi
  LAB_PEER_PORT=$(grep -m1 "^LISTENING " "$LAB_DIR/peer.log" | awk '{print $4}')
}

# The lines of the client profile's key blocks (private key, static keys, tls-crypt-v2 key).
lab_profile_key_lines() {
  awk '/^<(key|tls-auth|tls-crypt|tls-crypt-v2)>$/ {k=1; next} /^</ {k=0} k && !/-----/ && length($0) >= 16' \
    "$LAB_DIR/client.crvn"
}

# One command to the test server (reneg, send TEXT, drop, silence, speak, repeat COUNT COMMAND).
lab_peer_command() { printf '%s\n' "$*" >&"$LAB_PEER_IN"; }

# Starts squid with basic authentication on the server's address, port 3128; the user and password
# are $1 and $2. squid works as the user "proxy": its folder in the run folder is that user's alone, and
# the run folder lets that user through (mode 0711) without showing it, or anyone, what else lies there.
lab_squid_start() {
  local user=$1 password=$2 dir="$LAB_DIR/squid"
  mkdir -p "$dir"
  chmod 0711 "$LAB_DIR"
  (umask 077 && printf '%s:%s\n' "$user" "$(openssl passwd -apr1 -stdin <<<"$password")" >"$dir/basic.pw")
  cat >"$dir/squid.conf" <<EOF
http_port $LAB_SERVER4:3128
pid_filename $dir/squid.pid
cache_log $dir/cache.log
access_log none
cache_store_log none
coredump_dir $dir
cache deny all
pinger_enable off
shutdown_lifetime 0 seconds
cache_effective_user proxy
auth_param basic program /usr/lib/squid/basic_ncsa_auth $dir/basic.pw
acl authed proxy_auth REQUIRED
http_access allow authed
http_access deny all
EOF
  chown -R proxy:proxy "$dir"
  chmod 0700 "$dir"
  setsid ip netns exec "$LAB_SERVER_NS" squid -N -d 1 -f "$dir/squid.conf" >"$dir/out.log" 2>&1 &
  lab_pids+=($!)
  if ! lab_wait_line "$dir/out.log" "Accepting HTTP Socket connections" 20; then
    cat "$dir/out.log" >&2
    lab_fail "squid did not start"
    return 1
  fi
}

# Starts tunnelext in the client namespace, its log in $LAB_DIR/tunnelext.log (also shown when
# $1 is "show"), and waits for host control.
lab_tunnelext_start() {
  if [ "${1:-}" = show ]; then
    # Through a fifo, so that the tee has a pid to wait for.
    mkfifo "$LAB_DIR/tunnelext.out"
    tee "$LAB_DIR/tunnelext.log" <"$LAB_DIR/tunnelext.out" &
    lab_readers+=($!)
    setsid ip netns exec "$LAB_CLIENT_NS" "$LAB_BIN/extension/tunnelext" >"$LAB_DIR/tunnelext.out" 2>&1 &
  else
    setsid ip netns exec "$LAB_CLIENT_NS" "$LAB_BIN/extension/tunnelext" >"$LAB_DIR/tunnelext.log" 2>&1 &
  fi
  lab_pids+=($!)
  LAB_TUNNELEXT_PID=$!
  lab_wait_socket "$LAB_HOSTCTL_SOCKET" "$LAB_TUNNELEXT_PID" "$LAB_DIR/tunnelext.log" "tunnelext did not open host control"
}

# Waits until the socket $1 exists while the program $2 runs, at most 20 s; else shows the end of its
# log $3 and fails with the text $4.
lab_wait_socket() {
  local deadline=$((SECONDS + 20))
  until [ -S "$1" ]; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$2" 2>/dev/null; then
      tail -n 20 "$3" >&2
      lab_fail "$4"
      return 1
    fi
    sleep 0.05
  done
}

lab_hostctl() { ip netns exec "$LAB_CLIENT_NS" "$LAB_BIN/tools/hostctl/crvn-hostctl" "$@"; }

# Writes the start options (JSON, mode 0600) to $LAB_DIR/options.json from NAME VALUE pairs. Only
# shell builtins see the values, so no password ever appears in a process's arguments.
lab_options() {
  local json="{" sep="" v
  while [ $# -ge 2 ]; do
    v=${2//\\/\\\\}
    v=${v//\"/\\\"}
    json+="$sep\"$1\":\"$v\""
    sep=","
    shift 2
  done
  (umask 077 && printf '%s}\n' "$json" >"$LAB_DIR/options.json")
}

# Starts the tunnel with the profile, the options and the provider configuration $LAB_CONFIGURATION
# (JSON, when set), or with the start arguments $2... when given; crvn-hostctl waits for it to connect,
# at most $1 seconds. Sets LAB_DEVICE and LAB_CONNECT_MS, the host's own time from the start request to
# the provider's completion. When it does not connect, says what crvn-hostctl said (the reason) and
# returns false.
lab_connect() {
  local seconds=$1 out status
  shift
  [ $# -gt 0 ] || set -- --profile "$LAB_DIR/client.crvn" --options-file "$LAB_DIR/options.json" \
                          ${LAB_CONFIGURATION:+--configuration "$LAB_CONFIGURATION"}
  if ! out=$(lab_hostctl start "$@" --wait "$seconds" 2>&1); then
    lab_fail "the tunnel did not connect: $out"
    return 1
  fi
  status=$(lab_hostctl status)
  LAB_DEVICE=$(jq -r '.interface' <<<"$status")
  LAB_CONNECT_MS=$(jq -r '.startMilliseconds' <<<"$status")
}

# Whether anything of the tunnel is left in the client namespace: its device, a rule or a route of
# one of the tunnel's tables (its own and the guard behind it).
lab_tunnel_gone() {
  local device=$1
  if ip -n "$LAB_CLIENT_NS" link show dev "$device" >/dev/null 2>&1; then
    lab_fail "the device $device is still there"
    return 1
  fi
  local left
  left=$( { ip -n "$LAB_CLIENT_NS" -j -4 rule; ip -n "$LAB_CLIENT_NS" -j -6 rule;
            ip -n "$LAB_CLIENT_NS" -j -4 route show table all; ip -n "$LAB_CLIENT_NS" -j -6 route show table all; } |
          jq -c '.[] | select((.table // "" | test("^[0-9]+$")) and ((.table | tonumber) >= 1668415488) and ((.table | tonumber) < 1668546560))')
  if [ -n "$left" ]; then
    lab_fail "the tunnel's routing is still there: $left"
    return 1
  fi
}

# The user's agent. companiond runs as an ordinary user of its own ($LAB_AGENT_UID, no account needed)
# with a runtime folder and a home folder of its own, the console user is set to it through the
# override, and the code-identity registry lets the agent and the extension know each other: companiond
# by its program, tunnelext by the system service it listens on (the agent may not read a root
# process's program). After lab_private_run and before the tunnel starts:
#
#   lab_agent_start UID NAME      the agent as UID, console user NAME; its log in $LAB_DIR/companiond.log
#   lab_agent_program FILE IDENT  a copy of the program FILE that the agent's user can run, listed in the
#                                 registry as IDENT; sets LAB_AGENT_PROGRAM to its path
#   lab_agent_profile ID FILE     FILE as the user's profile ID, which a start of {"crvnProfileId": ID} uses
#   lab_as_agent COMMAND...       COMMAND as the agent's user, in its home
#   lab_registry_add NAME IDENT   another registry line (a program's absolute path, or a service name)
#   lab_agent_remove              after lab_stop: the user's folders and the private mounts go, the
#                                 spool is copied to $LAB_DIR/companiond-spool.log first
#
# $LAB_AGENT_HOME is its home and $LAB_AGENT_SPOOL its core log spool. The folders, the program copies
# and the registry lie on mounts of the private namespace, so they go with it at the latest; the agent
# is stopped by lab_stop.
LAB_AGENT_SERVICE=corvane.client.app.companiond.xpc
LAB_REGISTRY=/etc/corvane/codesign.registry
# Root's, on the private /run/corvane: a build under a home folder that only its owner may enter is
# out of the agent's user's reach.
LAB_AGENT_PROGRAMS=/run/corvane/programs

# /etc/corvane (the registry) and /run/user, private to this mount namespace: /etc gets an overlay whose
# changes stay in /run/corvane, so that nothing is made in the machine's /etc.
lab_agent_mounts() {
  [ -z "${LAB_AGENT_MOUNTED:-}" ] || return 0
  mkdir -p /run/corvane/.etc/upper /run/corvane/.etc/work
  mount -t overlay crvn-lab-etc -o lowerdir=/etc,upperdir=/run/corvane/.etc/upper,workdir=/run/corvane/.etc/work /etc
  mkdir -p /etc/corvane /run/user
  mount -t tmpfs -o mode=0755 crvn-lab-users /run/user
  LAB_AGENT_MOUNTED=1
}

lab_registry_add() {
  lab_agent_mounts
  printf '%s\t%s\t%s\n' "$1" "$(lab_team_id)" "$2" >>"$LAB_REGISTRY"
  chmod 0644 "$LAB_REGISTRY"
}

# The signing team the build was configured with.
lab_team_id() { sed -n 's/^CRVN_TEAM_ID:[A-Z]*=//p' "$LAB_BIN/CMakeCache.txt"; }

lab_agent_program() {
  install -d -m 0755 "$LAB_AGENT_PROGRAMS"
  LAB_AGENT_PROGRAM="$LAB_AGENT_PROGRAMS/$(basename "$1")"
  install -m 0755 "$1" "$LAB_AGENT_PROGRAM"
  # A program that looks at its peers finds its looker beside it, as installed.
  if [ -f "$(dirname "$1")/crvn-looker" ]; then install -m 0755 "$(dirname "$1")/crvn-looker" "$LAB_AGENT_PROGRAMS/"; fi
  lab_registry_add "$LAB_AGENT_PROGRAM" "$2"
}

lab_as_agent() {
  (cd "$LAB_AGENT_HOME" &&
    exec setpriv --reuid="$LAB_AGENT_UID" --regid="$LAB_AGENT_UID" --clear-groups env HOME="$LAB_AGENT_HOME" "$@")
}

lab_agent_start() {
  LAB_AGENT_UID=$1
  local name=$2
  lab_agent_mounts
  LAB_AGENT_HOME=/run/user/$LAB_AGENT_UID/home
  LAB_AGENT_SPOOL="$LAB_AGENT_HOME/Library/Application Support/Corvane Connect/log/crvn.log"
  install -d -o "$LAB_AGENT_UID" -g "$LAB_AGENT_UID" -m 0700 "/run/user/$LAB_AGENT_UID" "$LAB_AGENT_HOME"
  lab_agent_program "$LAB_BIN/agent/companiond" corvane.client.app.companiond
  lab_registry_add group.corvane.client.app.xpc corvane.client.app.tunnelext
  "$LAB_BIN/tools/hostctl/crvn-hostctl" console-user "$LAB_AGENT_UID" "$name"
  (cd "$LAB_AGENT_HOME" && exec setsid setpriv --reuid="$LAB_AGENT_UID" --regid="$LAB_AGENT_UID" --clear-groups \
    env HOME="$LAB_AGENT_HOME" "$LAB_AGENT_PROGRAM") >"$LAB_DIR/companiond.log" 2>&1 &
  lab_pids+=($!)
  LAB_AGENT_PID=$!
  lab_wait_socket "/run/user/$LAB_AGENT_UID/corvane/xpc/$LAB_AGENT_SERVICE.sock" "$LAB_AGENT_PID" \
    "$LAB_DIR/companiond.log" "companiond did not open its service"
}

# A uid that no account and no process has, from $1 up.
lab_free_uid() {
  local uid=$1
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null || [ -n "$(ps -o pid= -u "$uid")" ]; do
    uid=$((uid + 1))
  done
  echo "$uid"
}

lab_agent_remove() {
  [ -n "${LAB_AGENT_MOUNTED:-}" ] || return 0
  # The spool stays with the other logs until the lab's folder goes.
  if [ -f "${LAB_AGENT_SPOOL:-}" ] && [ -d "$LAB_DIR" ]; then cp "$LAB_AGENT_SPOOL" "$LAB_DIR/companiond-spool.log"; fi
  if [ -n "${LAB_AGENT_UID:-}" ]; then rm -rf "/run/user/$LAB_AGENT_UID"; fi
  rm -rf "$LAB_AGENT_PROGRAMS"
  umount /run/user 2>/dev/null || true
  umount /etc 2>/dev/null || true
  LAB_AGENT_MOUNTED=
}

lab_agent_profile() {
  local folder="$LAB_AGENT_HOME/Library/Group Containers/group.corvane.client.app/profiles"
  lab_as_agent mkdir -p "$folder"
  install -o "$LAB_AGENT_UID" -g "$LAB_AGENT_UID" -m 0600 "$2" "$folder/$1.crvn"
}
