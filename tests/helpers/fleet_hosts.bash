# Helpers for the tests that collect a fleet: network namespaces as
# hosts, each with an sshd on its own veth link to a controller
# namespace, and the playbook under test run there as a user runs it.
#
# $PLAYBOOK names the playbook under test: a path (a playbook beside its
# collect_table.py, run with the ansible.cfg beside it), or a playbook of
# the mymac.fleet collection by its name (mymac.fleet.collect), run from
# the collection installed out of $COLLECTION, the built artifact, into
# a scratch path (built here from the source tree when $COLLECTION is
# not set).

load ../helpers/netns

# The source tree the tests belong to.
FLEET_SRC="$(cd "$BATS_TEST_DIRNAME/../.." && pwd)"

# Prints what the fleet's tests need and this machine lacks, if anything;
# the tools named as arguments are needed too.
fleet_unavailable() {
	local tool missing=
	for tool in ansible-playbook ansible-config ansible-galaxy ssh ssh-keygen \
	    /usr/sbin/sshd /usr/bin/python3 sha1sum tar gzip strace ss "$@"; do
		command -v "$tool" >/dev/null || missing="$missing $tool"
	done
	if [ -n "$missing" ]; then
		echo "needs$missing"
	else
		netns_unavailable
	fi
}

# Sets up the playbook under test and exports: PLAY_ENV, the variables
# ansible-playbook runs with; WRITER, the command that writes the
# collection directory given as its argument from a report on standard
# input; WRITER_PREFIX, how its messages begin; CFG, the ansible.cfg.
# In the collection's case the artifact is installed into $T/collections.
fleet_playbook() {
	case "$PLAYBOOK" in
	*/*)
		export FLEET_MODE=path CFG="${PLAYBOOK%/*}/ansible.cfg"
		export WRITER="/usr/bin/python3 ${PLAYBOOK%/*}/collect_table.py"
		export WRITER_PREFIX="collect_table: " PLAY_ENV=
		;;
	*)
		local artifact="${COLLECTION:-}"
		if [ -z "$artifact" ]; then
			ansible-galaxy collection build --output-path "$T/artifact" \
			    "$FLEET_SRC/contrib/collections/ansible_collections/mymac/fleet" \
			    >"$T/galaxy.log" 2>&1 || { cat "$T/galaxy.log" >&2; return 1; }
			artifact="$(echo "$T"/artifact/mymac-fleet-*.tar.gz)"
		fi
		ansible-galaxy collection install -p "$T/collections" "$artifact" \
		    >"$T/galaxy.log" 2>&1 || { cat "$T/galaxy.log" >&2; return 1; }
		[ -d "$T/collections/ansible_collections/mymac/fleet/plugins" ] ||
		    { echo "the collection's plugins are not installed" >&2; return 1; }
		export FLEET_MODE=collection CFG="$FLEET_SRC/contrib/ansible.cfg"
		export WRITER="env PYTHONPATH=$T/collections /usr/bin/python3 -m ansible_collections.mymac.fleet.plugins.plugin_utils.table"
		export WRITER_PREFIX="mymac.fleet: "
		export PLAY_ENV="ANSIBLE_COLLECTIONS_PATH=$T/collections"
		;;
	esac
}

# Runs the writer on the collection directory $1 with the report $2;
# keeps its output in $OUT and sets $status.
run_writer() {
	status=0
	OUT="$(timeout 20 $WRITER "$1" <"$2" 2>&1)" || status=$?
}

# play LOG ARG...: runs the playbook under test in the controller's
# namespace with the arguments ARG..., its output in LOG, and exits with
# its status. The process is ansible-playbook itself, for a test that
# signals it, unless $PLAY_TIMEOUT sets the seconds after which timeout
# ends it. $PLAY_SETTINGS adds settings (VAR=VALUE ...) to its
# environment.
play() {
	local log="$1"
	shift
	exec ip netns exec "$CTL" env HOME="$T" ANSIBLE_CONFIG="$CFG" \
	    ANSIBLE_LOCAL_TEMP="$T/local-tmp" ANSIBLE_REMOTE_TEMP="$T/ansible-remote" \
	    ANSIBLE_NOCOLOR=1 $PLAY_ENV ${PLAY_SETTINGS:-} ${PLAY_TIMEOUT:+timeout -k 5 "$PLAY_TIMEOUT"} \
	    ansible-playbook -v "$@" "$PLAYBOOK" >"$log" 2>&1
}

# fleet_start: names the file's fleet, finds the playbook under test and
# makes the controller, for a setup_file that fleet_unavailable allowed.
fleet_start() {
	export T="$BATS_FILE_TMPDIR" FLEET="${MYMAC_TEST_PREFIX:-mymac}-fleet-$$"
	fleet_playbook
	fleet_controller
}

# slow_stand_in: $T/slow-mymac, a stand-in for mymac that notes its pid
# in $T/started/slow, then waits until $T/go-slow is there (or five
# minutes) before it runs $MYMAC.
slow_stand_in() {
	cat >"$T/slow-mymac" <<-SCRIPT
		#!/bin/sh
		echo \$\$ >>"$T/started/slow"
		i=0
		while [ ! -e "$T/go-slow" ] && [ \$i -lt 3000 ]; do
			sleep 0.1
			i=\$((i + 1))
		done
		exec "$MYMAC"
	SCRIPT
	chmod 755 "$T/slow-mymac"
}

# Makes the controller's namespace $CTL, the test's client key and the
# directories the fleet shares.
fleet_controller() {
	export CTL="$FLEET-ctl"
	ip netns add "$CTL"
	ip -n "$CTL" link set lo up
	ssh-keygen -q -t ed25519 -N '' -f "$T/client" -C mymac-test
	cp "$T/client.pub" "$T/authorized_keys"
	mkdir -p /run/sshd "$T/home" "$T/local-tmp"
	: >>"$T/known_hosts"
}

# fleet_link I: the namespace $FLEET-I and a veth link to it from the
# controller, 192.0.2.(4I-3) on the controller's side and 192.0.2.(4I-2)
# on the host's (its interface "uplink", address 02:00:00:00:II:01).
fleet_link() {
	local i="$1" ns="$FLEET-$1"
	ip netns add "$ns"
	ip link add "c$i" netns "$CTL" type veth peer name uplink netns "$ns"
	ip -n "$ns" link set uplink address "02:00:00:00:$(printf %02x "$i"):01"
	ip -n "$ns" link set lo up
	ip -n "$ns" link set uplink up
	ip -n "$CTL" link set "c$i" up
	ip -n "$CTL" addr add "192.0.2.$((4 * i - 3))/30" dev "c$i"
	ip -n "$ns" addr add "192.0.2.$((4 * i - 2))/30" dev uplink
}

# fleet_sshd NAME I [LINE...]: host key, known_hosts entry and sshd
# configuration of host NAME in namespace $FLEET-I, with the lines LINE
# added to the configuration, and the sshd started. Its address goes to
# $T/NAME.ip.
fleet_sshd() {
	local name="$1" i="$2" ip="192.0.2.$((4 * $2 - 2))"
	shift 2
	ssh-keygen -q -t ed25519 -N '' -f "$T/$name.key" -C "$name"
	echo "$ip $(cut -d' ' -f1,2 "$T/$name.key.pub")" >>"$T/known_hosts"
	{
		cat <<-CONFIG
			ListenAddress $ip
			HostKey $T/$name.key
			PidFile $T/$name.pid
			AuthorizedKeysFile $T/authorized_keys
			PermitRootLogin prohibit-password
			PasswordAuthentication no
			KbdInteractiveAuthentication no
			UsePAM no
			StrictModes no
			Subsystem sftp internal-sftp
		CONFIG
		[ $# -eq 0 ] || printf '%s\n' "$@"
	} >"$T/$name.sshd"
	echo "$ip" >"$T/$name.ip"
	ip netns exec "$FLEET-$i" /usr/sbin/sshd -f "$T/$name.sshd" -E "$T/$name.log"
}

# Waits until sshd has written the pid file of each host named.
await_sshds() {
	local name i
	for name in "$@"; do
		for i in $(seq 1 1200); do
			[ ! -s "$T/$name.pid" ] || continue 2
			sleep 0.1
		done
		echo "the sshd of $name did not start" >&2
		return 1
	done
}

stop_sshd() {
	local pid i
	pid="$(cat "$T/$1.pid")"
	kill "$pid"
	for i in $(seq 1 50); do
		kill -0 "$pid" 2>/dev/null || return 0
		sleep 0.1
	done
	return 1
}

# Ends every process in the fleet's namespaces (each one the test's: the
# sshds with their sessions, the controller's SSH connections) and
# removes the namespaces.
fleet_teardown() {
	[ -n "${FLEET:-}" ] || return 0
	local namespaces ns pids i
	namespaces="$(ip netns list |
	    awk -v f="$FLEET-" 'index($1, f) == 1 { print $1 }')"
	for ns in $namespaces; do
		pids="$(ip netns pids "$ns")"
		[ -z "$pids" ] || kill $pids 2>/dev/null || true
	done
	for i in $(seq 1 50); do
		pids=
		for ns in $namespaces; do
			pids="$pids$(ip netns pids "$ns")"
		done
		[ -n "$pids" ] || break
		sleep 0.1
	done
	for ns in $namespaces; do
		pids="$(ip netns pids "$ns")"
		[ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
	done
	for ns in $namespaces; do
		ip netns del "$ns"
	done
}

# Reads the table $1 with Python's csv module and fails unless its header
# is host,status,mac,collected and its rows give, in this order, the
# host, status and mac of each line of $2 (tab-separated). Prints each
# time of the collected column once.
table_times() {
	/usr/bin/python3 - "$1" "$2" <<-'PYTHON'
		import csv, sys
		with open(sys.argv[1], newline="") as f:
		    rows = list(csv.reader(f, strict=True))
		with open(sys.argv[2]) as f:
		    want = [line.rstrip("\n").split("\t") for line in f]
		if rows[0] != ["host", "status", "mac", "collected"]:
		    sys.exit("header: %r" % rows[0])
		got = [row[:3] for row in rows[1:]]
		if got != want or any(len(row) != 4 for row in rows):
		    sys.exit("rows: %r\nwanted: %r" % (rows[1:], want))
		print("\n".join(sorted({row[3] for row in rows[1:]})))
	PYTHON
}

# Reads history.csv and inventory.csv of the collection directory $1 with
# Python's csv module and prints the history's rows, tab-separated. Fails
# unless the rows of each host are in time order and each follows from
# its row before (its previous fields are that row's status and mac) and
# the last row of each host gives its row in the table, or "removed" for
# a host without one: the history and the table agree. With $2 "runs",
# a host's rows need not be in time order: runs of a controller whose
# clock was stepped back write them in the order the runs began.
history_rows() {
	/usr/bin/python3 - "$1" "${2:-}" <<-'PYTHON'
		import csv, sys
		def read(name, header):
		    with open("%s/%s" % (sys.argv[1], name), newline="") as f:
		        rows = list(csv.reader(f, strict=True))
		    if rows[0] != header or any(len(r) != len(header) for r in rows):
		        sys.exit("%s: %r" % (name, rows))
		    return rows[1:]
		history = read("history.csv", ["time", "host", "status", "mac",
		                               "previous_status", "previous_mac"])
		table = {r[0]: (r[1], r[2]) for r in
		         read("inventory.csv", ["host", "status", "mac", "collected"])}
		seen, when = {}, {}
		for at, host, status, mac, was, was_mac in history:
		    if host in seen and (was, was_mac) != seen[host]:
		        sys.exit("%s %s: previous %r after %r"
		                 % (at, host, (was, was_mac), seen.get(host)))
		    if sys.argv[2] != "runs" and at < when.get(host, ""):
		        sys.exit("%s %s: after a row of %s" % (at, host, when[host]))
		    seen[host], when[host] = (status, mac), at
		replayed = {h: got for h, got in seen.items() if got[0] != "removed"}
		if replayed != table:
		    sys.exit("history %r\ntable %r" % (history, table))
		print("".join("\t".join(r) + "\n" for r in history), end="")
	PYTHON
}

# Fails unless the UTC time $1 lies within the last run.
in_run() {
	[[ "$1" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$ ]] &&
	    ! [[ "$1" < "$RUN_BEGAN" ]] && ! [[ "$1" > "$RUN_ENDED" ]] ||
	    { echo "collected at $1, run from $RUN_BEGAN to $RUN_ENDED" >&2; return 1; }
}

# The small fleets of fleet.bats and fleet_scale.bats: each file names its
# hosts in HOSTS, as NAME:I for host NAME in namespace $FLEET-I.

# inventory DIR HOST[:VARS]...: an inventory directory of the hosts
# named, each with its mymac (the built one unless VARS set another) and
# the variables VARS, which are ANSIBLE host variables as the INI format
# writes them.
inventory() {
	local dir="$1" host name
	shift
	mkdir -p "$dir/group_vars"
	for host in "$@"; do
		name="${host%%:*}"
		printf '%s ansible_host=%s %s\n' "$name" "$(cat "$T/$name.ip")" \
		    "$([ "$host" = "$name" ] || echo "${host#*:}")"
	done >"$dir/hosts"
	cat >"$dir/group_vars/all.yml" <<-VARS
		ansible_user: root
		ansible_ssh_private_key_file: $T/client
		ansible_ssh_common_args: >-
		  -o UserKnownHostsFile=$T/known_hosts -o StrictHostKeyChecking=yes
		# Only the collection's own limit may end a host that holds the
		# run: SSH alone would wait this long.
		ansible_ssh_timeout: 300
		mymac_binary: $MYMAC
		mymac_remote_tmp: $T/tmp
	VARS
}

# timed_play NAME ARG...: play with its output in $T/run-NAME.log, and
# in $T/run-NAME.status, .began, .ended and .wall its exit status, the
# UTC times it began and ended and its wall time in seconds. Meant to
# run in the background too.
timed_play() {
	local name="$1" start end rc=0
	shift
	date -u +%Y-%m-%dT%H:%M:%SZ >"$T/run-$name.began"
	start="$(date +%s%N)"
	(play "$T/run-$name.log" "$@") || rc=$?
	end="$(date +%s%N)"
	date -u +%Y-%m-%dT%H:%M:%SZ >"$T/run-$name.ended"
	echo "$(( (end - start) / 1000000000 )).$(( (end - start) / 100000000 % 10 ))" \
	    >"$T/run-$name.wall"
	echo "$end" >"$T/run-$name.end"
	echo "$rc" >"$T/run-$name.status"
}

# await_start NAME N PID...: waits until the stand-in NAME has started N
# times, while any of the processes PID (the runs) goes on.
await_start() {
	local name="$1" n="$2" pid alive
	shift 2
	while [ "$(cat "$T/started/$name" 2>/dev/null | wc -l)" -lt "$n" ]; do
		alive=
		for pid in "$@"; do
			! kill -0 "$pid" 2>/dev/null || alive=yes
		done
		[ -n "$alive" ] ||
		    { echo "the runs ended before $name's mymac started $n times" >&2; return 1; }
		sleep 0.1
	done
}

# Fails unless a run named $1 ended with status $2.
ended() {
	[ "$(cat "$T/run-$1.status")" = "$2" ] ||
	    { echo "$1 ended with $(cat "$T/run-$1.status"), not $2" >&2; cat "$T/run-$1.log" >&2; return 1; }
}

# The table's row of host $2 in directory $1, fields tab-separated.
row() {
	/usr/bin/python3 - "$1/inventory.csv" "$2" <<-'PYTHON'
		import csv, sys
		with open(sys.argv[1], newline="") as f:
		    for row in csv.reader(f, strict=True):
		        if row[0] == sys.argv[2]:
		            print("\t".join(row))
	PYTHON
}

# The line that host $1's mymac writes now.
line_of() {
	local host
	for host in $HOSTS; do
		[ "${host%:*}" != "$1" ] || NS="$FLEET-${host#*:}" kernel_line
	done
}

# Fails unless host $2 is ok in directory $1's table with its line as
# it is now, collected no earlier than $3.
fresh() {
	local got
	got="$(row "$1" "$2")"
	[ "$(echo "$got" | cut -f2,3)" = "$(printf 'ok\t%s' "$(line_of "$2")")" ] &&
	    ! [[ "$(echo "$got" | cut -f4)" < "$3" ]] ||
	    { echo "$2: '$got', wanted ok, its line and no earlier than $3" >&2; return 1; }
}

# report TIME HOST=WHAT...: the report the play gives the writer, for a
# run at TIME of the hosts named, in an inventory of h02, h03 and h04:
# WHAT is a line of addresses the host wrote, or a status.
report() {
	/usr/bin/python3 - "$@" <<-'PYTHON'
		import json, sys
		hosts = {}
		for arg in sys.argv[2:]:
		    host, what = arg.split("=")
		    if what in ("failed", "unreachable", "unsupported"):
		        hosts[host] = {"status": what}
		    else:
		        hosts[host] = {"status": "collected", "hex": " ".join(
		            "%02x" % b for b in (what + "\n").encode())}
		print(json.dumps({"inventory": ["h02", "h03", "h04"],
		                  "collected": sys.argv[1], "hosts": hosts}))
	PYTHON
}

# What lies in directory $1 but its entries named $2...: each entry's
# type, links, owner, mode, size and target, and each regular file's
# SHA-1.
listing() {
	local dir="$1" name not=()
	shift
	for name in "$@"; do
		not+=(! -path "./$name")
	done
	(cd "$dir" && find . "${not[@]}" -printf '%p %y %n %U %m %s %l\n' | sort &&
	    find . "${not[@]}" -type f -exec sha1sum {} + | sort)
}
