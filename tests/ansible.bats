#!/usr/bin/env bats
# contrib/collect.yml ($PLAYBOOK) run with contrib/ansible.cfg across a
# fleet of hosts of the test's own: each a network namespace with its own
# interfaces and an sshd on its own veth link to a controller namespace,
# reached as Ansible reaches any host. One host's sshd is stopped, and on
# three hosts a step of the collection fails. Only documentation
# addresses inside these namespaces are used.

load netns

FLEET_SIZE=24
# The hosts that are not collected, and how each goes wrong. The
# unreachable one comes first, so the play must go on without the host
# it started with.
UNREACHABLE=h01
READ_ONLY=h06  # cannot make the working directory
NOEXEC=h12     # cannot start mymac
FULL=h18       # mymac runs and cannot write myMAC
# A host given its own build of mymac by a host variable.
OWN_BINARY=h24

setup_file() {
	local tool missing=
	for tool in ansible-playbook ansible-config ssh ssh-keygen \
	    /usr/sbin/sshd objcopy sha1sum; do
		command -v "$tool" >/dev/null || missing="$missing $tool"
	done
	local why="${missing:+needs$missing}"
	[ -n "$why" ] || why="$(netns_unavailable)"
	if [ -n "$why" ]; then
		skip_file "$why"
		return
	fi

	export T="$BATS_FILE_TMPDIR" FLEET="mymac-fleet-$$"
	export CTL="$FLEET-ctl"
	export CFG="${PLAYBOOK%/*}/ansible.cfg"
	ip netns add "$CTL"
	ip -n "$CTL" link set lo up
	ssh-keygen -q -t ed25519 -N '' -f "$T/client" -C mymac-test
	cp "$T/client.pub" "$T/authorized_keys"
	mkdir -p /run/sshd "$T/inventory/group_vars" "$T/own"
	# Another build of mymac, which differs from $MYMAC in a note alone.
	echo "$OWN_BINARY" >"$T/own/note"
	objcopy --add-section .note.fleet="$T/own/note" "$MYMAC" "$T/own/mymac"

	# The faults are mounted before any sshd starts: each sshd gets its
	# own copy of the mount table, and mounts here are not propagated.
	local i
	for i in $(seq 1 "$FLEET_SIZE"); do
		mkdir "$T/tmp-$(host_name "$i")"
	done
	mount -t tmpfs -o ro,size=1m "mymac-ro-$$" "$T/tmp-$READ_ONLY"
	mount -t tmpfs -o noexec,size=256m "mymac-noexec-$$" "$T/tmp-$NOEXEC"
	# Room for the working directory and mymac in it, and no more.
	mount -t tmpfs -o nr_inodes=3,size=256m "mymac-full-$$" "$T/tmp-$FULL"

	echo host,status,mac >"$T/expected.csv"
	for i in $(seq 1 "$FLEET_SIZE"); do
		make_fleet_host "$i"
	done
	await_sshds
	stop_sshd "$UNREACHABLE"
	make_cpu_groups

	cat >"$T/inventory/group_vars/all.yml" <<-VARS
		ansible_user: root
		ansible_python_interpreter: /usr/bin/python3
		ansible_ssh_private_key_file: $T/client
		ansible_ssh_common_args: >-
		  -o UserKnownHostsFile=$T/known_hosts -o StrictHostKeyChecking=yes
		# Other work on the machine can stall the start of new sessions
		# for a minute or more. A live host must not be taken for dead,
		# and the stopped one refuses at once, so this costs nothing.
		ansible_ssh_timeout: 300
		mymac_binary: $MYMAC
		mymac_collect_dir: $T/collected
		mymac_remote_tmp: "$T/tmp-{{ inventory_hostname }}"
	VARS
}

teardown_file() {
	[ -n "${FLEET:-}" ] || return 0
	local namespaces ns pids i
	namespaces="$(ip netns list |
	    awk -v f="$FLEET-" 'index($1, f) == 1 { print $1 }')"
	# Every process in these namespaces is the test's: the sshds with
	# their sessions, and the SSH connections that Ansible keeps open.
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
	for i in "$READ_ONLY" "$NOEXEC" "$FULL"; do
		! mountpoint -q "$T/tmp-$i" || umount "$T/tmp-$i"
	done
	for ns in $namespaces; do
		ip netns del "$ns"
	done
	for i in "${CG_HOSTS:-}" "${CG_CTL:-}"; do
		[ -z "$i" ] || rmdir "$i"
	done
}

setup() {
	skip_if_file_skipped
}

host_name() {
	printf 'h%02d' "$1"
}

# make_fleet_host I: the namespace $FLEET-I, host hII of the inventory.
# A veth link from the controller, 192.0.2.(4I-3) on the controller's side
# and 192.0.2.(4I-2) on the host's, one to three bridges, and an sshd on
# the host's address that takes the test's key. Adds the host's row to
# the expected inventory.
make_fleet_host() {
	local i="$1" name ns hex line b status
	name="$(host_name "$i")"
	ns="$FLEET-$i"
	hex="$(printf %02x "$i")"
	local ctl_ip="192.0.2.$((4 * i - 3))" host_ip="192.0.2.$((4 * i - 2))"

	ip netns add "$ns"
	ip link add "c$i" netns "$CTL" type veth peer name uplink netns "$ns"
	ip -n "$ns" link set uplink address "02:00:00:00:$hex:01"
	line="02000000${hex}01"
	for b in $(seq 1 $((i % 3 + 1))); do
		ip -n "$ns" link add "br$b" type bridge
		ip -n "$ns" link set "br$b" address "02:00:00:00:$hex:1$b"
		line+="02000000${hex}1$b"
	done
	ip -n "$ns" link set lo up
	ip -n "$ns" link set uplink up
	ip -n "$CTL" link set "c$i" up
	ip -n "$CTL" addr add "$ctl_ip/30" dev "c$i"
	ip -n "$ns" addr add "$host_ip/30" dev uplink

	ssh-keygen -q -t ed25519 -N '' -f "$T/$name.key" -C "$name"
	echo "$host_ip $(cut -d' ' -f1,2 "$T/$name.key.pub")" >>"$T/known_hosts"
	cat >"$T/$name.sshd" <<-CONFIG
		ListenAddress $host_ip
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
	ip netns exec "$ns" /usr/sbin/sshd -f "$T/$name.sshd" -E "$T/$name.log"

	if [ "$name" = "$OWN_BINARY" ]; then
		echo "$name ansible_host=$host_ip mymac_binary=$T/own/mymac"
	else
		echo "$name ansible_host=$host_ip"
	fi >>"$T/inventory/hosts"
	case "$name" in
	"$UNREACHABLE") status=unreachable, ;;
	"$READ_ONLY" | "$NOEXEC" | "$FULL") status=failed, ;;
	*) status="ok,$line" ;;
	esac
	echo "$name,$status" >>"$T/expected.csv"
	echo "$line" >"$T/$name.line"
}

# sshd writes its pid file once it listens.
await_sshds() {
	local i n
	for i in $(seq 1 1200); do
		n="$(find "$T" -maxdepth 1 -name 'h*.pid' | wc -l)"
		[ "$n" -lt "$FLEET_SIZE" ] || return 0
		sleep 0.1
	done
	echo "only $n of $FLEET_SIZE sshds started" >&2
	return 1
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

# The CPU time that the hosts' side (every sshd, with the sessions and
# programs it starts) and the controller's side (ansible-playbook, its
# workers and SSH, also the connections it leaves open) spend, counted
# by two cgroups of the test's own where the machine has cgroup v2.
make_cpu_groups() {
	local root pid
	root="$(findmnt -n -t cgroup2 -o TARGET | head -n 1)"
	[ -n "$root" ] || return 0
	export CG_HOSTS="$root/mfleet-hosts-$$" CG_CTL="$root/mfleet-ctl-$$"
	mkdir "$CG_HOSTS" "$CG_CTL"
	for pid in $(cat "$T"/h*.pid); do
		echo "$pid" >"$CG_HOSTS/cgroup.procs"
	done
}

# Prints the microseconds of CPU time that cgroup $1 has used.
cpu_usec() {
	if [ -n "$1" ]; then
		awk '$1 == "usage_usec" { print $2 }' "$1/cpu.stat"
	else
		echo 0
	fi
}

# Runs the playbook on the controller with the arguments $@; keeps its
# output in $LOG and sets $status, $WALL to its wall time in seconds,
# and $CPU_CTL and $CPU_HOSTS to the CPU seconds spent on either side.
run_playbook() {
	local start end ctl0 hosts0
	LOG="$T/play-$BATS_TEST_NUMBER.log"
	status=0
	ctl0="$(cpu_usec "${CG_CTL:-}")"
	hosts0="$(cpu_usec "${CG_HOSTS:-}")"
	start="$(date +%s%N)"
	sh -c '[ -z "$1" ] || echo $$ >"$1/cgroup.procs"; shift; exec "$@"' \
	    sh "${CG_CTL:-}" ip netns exec "$CTL" env HOME="$T" ANSIBLE_CONFIG="$CFG" \
	    ANSIBLE_LOCAL_TEMP="$T/local-tmp" \
	    ANSIBLE_REMOTE_TEMP="$T/ansible-remote" ANSIBLE_NOCOLOR=1 \
	    timeout 600 ansible-playbook -v "$@" "$PLAYBOOK" \
	    >"$LOG" 2>&1 || status=$?
	end="$(date +%s%N)"
	WALL="$(( (end - start) / 1000000000 )).$(( (end - start) / 100000000 % 10 ))"
	CPU_CTL="$(cpu_seconds "$ctl0" "$(cpu_usec "${CG_CTL:-}")")"
	CPU_HOSTS="$(cpu_seconds "$hosts0" "$(cpu_usec "${CG_HOSTS:-}")")"
}

# Prints the seconds between microsecond counts $1 and $2, to 0.01.
cpu_seconds() {
	awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b - a) / 1e6 }'
}

# How the play's recap counts host $1: unreachable=N failed=N.
recap() {
	grep -E "^$1 +: ok=" "$LOG" |
	    grep -oE 'unreachable=[0-9]+ +failed=[0-9]+' | tr -s ' '
}

@test "the fleet is collected in one run and every host is reported" {
	local forks
	forks="$(ANSIBLE_CONFIG="$CFG" ansible-config dump |
	    sed -n 's/^DEFAULT_FORKS([^)]*) = //p')"
	[ "$forks" -ge 8 ]

	# An earlier run's inventory and files, which must not survive.
	mkdir -p "$T/collected/$UNREACHABLE" "$T/collected/$FULL"
	printf 'host,status,mac\nh99,ok,020000000099\n' >"$T/collected/inventory.csv"
	echo 020000000099 >"$T/collected/$UNREACHABLE/myMAC"
	echo 020000000099 >"$T/collected/$FULL/myMAC"

	run_playbook -i "$T/inventory"
	echo "# $FLEET_SIZE hosts, $forks forks: the playbook ran in ${WALL} s," \
	    "using $CPU_CTL CPU-seconds on the controller and $CPU_HOSTS on the hosts" >&3
	# Ansible's status when a host was unreachable.
	[ "$status" -eq 4 ] || { cat "$LOG" >&2; return 1; }

	diff -u "$T/expected.csv" "$T/collected/inventory.csv" ||
	    { grep '^fatal: ' "$LOG" >&2; return 1; }

	local i name
	for i in $(seq 1 "$FLEET_SIZE"); do
		name="$(host_name "$i")"
		case "$name" in
		"$UNREACHABLE" | "$READ_ONLY" | "$NOEXEC" | "$FULL")
			[ ! -e "$T/collected/$name/myMAC" ]
			;;
		*)
			NS="$FLEET-$i" WORK="$T/collected/$name" \
			    assert_file "$(NS="$FLEET-$i" kernel_line)"
			NS="$FLEET-$i" WORK="$T/collected/$name" \
			    assert_file "$(cat "$T/$name.line")"
			[ "$(recap "$name")" = "unreachable=0 failed=0" ]
			;;
		esac
		# Nothing is left behind on the host.
		[ -z "$(ls -A "$T/tmp-$name")" ]
	done
	[ -z "$(ls -A "$T/ansible-remote")" ]

	[ "$(recap "$UNREACHABLE")" = "unreachable=1 failed=0" ]
	for name in "$READ_ONLY" "$NOEXEC" "$FULL"; do
		[ "$(recap "$name")" = "unreachable=0 failed=1" ]
	done
	# The host's failure is mymac's own, with its reason.
	grep -q "fatal: \[$FULL\]: FAILED! .*mymac: cannot write myMAC: No space left on device" "$LOG"
	# The host variable's binary is the one copied to that host.
	local sum
	sum="$(sha1sum <"$T/own/mymac" | cut -d' ' -f1)"
	[ "$sum" != "$(sha1sum <"$MYMAC" | cut -d' ' -f1)" ]
	grep -q "changed: \[$OWN_BINARY\] => .*\"checksum\": \"$sum\"" "$LOG"
}

@test "a run that reaches no host writes every host unreachable" {
	# Nothing listens on these, so each connection is refused at once.
	cat >"$T/nobody" <<-INVENTORY
		gone ansible_host=192.0.2.2
		elsewhere ansible_host=192.0.2.6 ansible_port=2222

		[all:vars]
		ansible_user=root
		ansible_ssh_private_key_file=$T/client
		ansible_ssh_common_args='-o UserKnownHostsFile=$T/known_hosts -o StrictHostKeyChecking=yes'
	INVENTORY
	mkdir -p "$T/nobody-collected/gone"
	printf 'host,status,mac\nh99,ok,020000000099\n' >"$T/nobody-collected/inventory.csv"
	echo 020000000099 >"$T/nobody-collected/gone/myMAC"

	run_playbook -i "$T/nobody" -e mymac_binary="$MYMAC" \
	    -e mymac_collect_dir="$T/nobody-collected"
	[ "$status" -eq 4 ] || { cat "$LOG" >&2; return 1; }
	printf 'host,status,mac\ngone,unreachable,\nelsewhere,unreachable,\n' |
	    diff -u - "$T/nobody-collected/inventory.csv"
	[ ! -e "$T/nobody-collected/gone/myMAC" ]
}
