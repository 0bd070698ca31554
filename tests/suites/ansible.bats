#!/usr/bin/env bats
# The fleet's collection ($PLAYBOOK: the mymac.fleet collection's
# playbook, installed from its artifact, or a playbook by its path; see
# tests/helpers/fleet_hosts.bash) run with contrib/ansible.cfg across a fleet of
# hosts of the test's own: each a network namespace with its own
# interfaces and an sshd on its own veth link to a controller namespace,
# reached as Ansible reaches any host. One host's sshd is stopped, on
# three hosts a step of the collection fails, two hosts' binaries write a
# file that must not be taken, and some hosts answer uname as another
# system or CPU would. Only documentation addresses inside these
# namespaces are used.

load ../helpers/fleet_hosts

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
# A name that a CSV field must quote.
ODD_NAME=h07
ODD_HOST='h07,"q"'
# Binaries whose myMAC is not one line of addresses: two lines, the
# second a forged row, and one line that is not hex.
TWO_LINES=h09
NOT_HEX=h10
# A host where the working directory cannot be removed: the binary
# mounts a tmpfs inside it.
BUSY=h15
# Hosts whose uname says another system or CPU, and the release build
# each must be given; the last one has none.
PRETENDERS="h03 h04 h05 h08 h11 h13 h14 h16 h20"
UNKNOWN=h20
VERSION=1.0.0

setup_file() {
	local why
	why="$(fleet_unavailable)"
	if [ -n "$why" ]; then
		skip_file "$why"
		return
	fi
	fleet_start
	mkdir -p "$T/inventory/group_vars" "$T/own" "$T/ran"
	# Another build of mymac, for one host alone.
	stand_in "$T/own/mymac" "$OWN_BINARY's own build"
	make_release
	# Binaries that write a file which must not be taken, and one that
	# leaves a mount in its working directory.
	cat >"$T/two-lines" <<-SCRIPT
		#!/bin/sh
		"$MYMAC" && line="\$(cat myMAC)" &&
		    printf '%s\\n%s\\n' "\$line" h99,ok,0000deadbeef >myMAC
	SCRIPT
	cat >"$T/not-hex" <<-'SCRIPT'
		#!/bin/sh
		printf '02000000zz01\n' >myMAC
	SCRIPT
	cat >"$T/busy" <<-SCRIPT
		#!/bin/sh
		"$MYMAC" && mkdir busy && mount -t tmpfs -o size=1m mymac-busy-$$ busy
	SCRIPT
	chmod 755 "$T/two-lines" "$T/not-hex" "$T/busy"

	# The faults are mounted before any sshd starts: each sshd gets its
	# own copy of the mount table, and mounts here are not propagated.
	local i
	for i in $(seq 1 "$FLEET_SIZE"); do
		mkdir "$T/tmp-$(host_name "$i")"
	done
	mount -t tmpfs -o ro,size=1m "mymac-ro-$$" "$T/tmp-$READ_ONLY"
	mount -t tmpfs -o noexec,size=256m "mymac-noexec-$$" "$T/tmp-$NOEXEC"
	# Room for the working directory and what the run puts in it (the
	# shell's pid, mymac and mymac's output), and no more.
	mount -t tmpfs -o nr_inodes=5,size=256m "mymac-full-$$" "$T/tmp-$FULL"

	echo host,status,mac >"$T/expected.csv"
	: >"$T/expected.tsv"
	for i in $(seq 1 "$FLEET_SIZE"); do
		make_fleet_host "$i"
	done
	await_sshds $(seq -f h%02g 1 "$FLEET_SIZE")
	stop_sshd "$UNREACHABLE"
	make_cpu_groups

	cat >"$T/inventory/group_vars/all.yml" <<-VARS
		ansible_user: root
		ansible_ssh_private_key_file: $T/client
		ansible_ssh_common_args: >-
		  -o UserKnownHostsFile=$T/known_hosts -o StrictHostKeyChecking=yes
		# Other work on the machine can stall the start of new sessions
		# for a minute or more. A live host must not be taken for dead,
		# and the stopped one refuses at once, so this costs nothing.
		ansible_ssh_timeout: 300
		mymac_release_dir: $T/release
		mymac_collect_dir: $T/collected
	VARS
}

teardown_file() {
	[ -n "${FLEET:-}" ] || return 0
	local i
	fleet_teardown
	for i in "$READ_ONLY" "$NOEXEC" "$FULL"; do
		! mountpoint -q "$T/tmp-$i" || umount "$T/tmp-$i"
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

# The inventory's name for host $1 (hII).
inventory_name() {
	if [ "$1" = "$ODD_NAME" ]; then
		echo "$ODD_HOST"
	else
		echo "$1"
	fi
}

# What uname -sm answers on host $1 and the release build it gets, as
# "answer:build", if the host pretends to be another system or CPU.
pretends() {
	case "$1" in
	h03) echo "Linux aarch64:linux-aarch64" ;;
	h04) echo "Linux armv7l:linux-armhf" ;;
	h05) echo "Darwin arm64:macos-universal" ;;
	h08) echo "Darwin x86_64:macos-universal" ;;
	h11) echo "Linux armv8l:linux-armhf" ;;
	h13) echo "Linux ppc64le:linux-ppc64le" ;;
	h14) echo "Linux s390x:linux-s390x" ;;
	h16) echo "Linux riscv64:linux-riscv64" ;;
	h20) echo "Linux mips64:" ;;
	esac
}

# stand_in FILE WHAT: a small build of "mymac" that writes the SHA-1 of
# itself to $T/ran/<host address>, for the test to see which file a host
# was given, and then runs $MYMAC. WHAT makes each one's content its own.
stand_in() {
	cat >"$1" <<-SCRIPT
		#!/bin/sh
		# $2
		set -- \$SSH_CONNECTION
		sha1sum <"\$0" >"$T/ran/\$3"
		exec "$MYMAC"
	SCRIPT
	chmod 755 "$1"
}

# The release in $T/release, as the dist target or an unpacked download
# lays it out: some builds as .tar.gz, some unpacked, x86_64 as both.
make_release() {
	local build dir
	mkdir -p "$T/release" "$T/stage"
	for build in linux-x86_64 linux-aarch64 linux-armhf linux-riscv64 \
	    linux-s390x linux-ppc64le macos-universal; do
		dir="mymac-$VERSION-$build"
		mkdir "$T/stage/$dir"
		stand_in "$T/stage/$dir/mymac" "$dir"
		echo "$build" >"$T/stage/$dir/README.md"
		case "$build" in
		linux-aarch64 | linux-riscv64) cp -a "$T/stage/$dir" "$T/release/" ;;
		linux-x86_64)
			cp -a "$T/stage/$dir" "$T/release/"
			tar -czf "$T/release/$dir.tar.gz" -C "$T/stage" "$dir"
			;;
		*) tar -czf "$T/release/$dir.tar.gz" -C "$T/stage" "$dir" ;;
		esac
		sha1sum <"$T/stage/$dir/mymac" | cut -d' ' -f1 >"$T/stage/$build.sha1"
	done
	# Neither is a build of this release for any host.
	echo other >"$T/release/SHA256SUMS"
	mkdir "$T/release/mymac-$VERSION-windows-x86_64"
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
	local host_ip="192.0.2.$((4 * i - 2))"

	fleet_link "$i"
	line="02000000${hex}01"
	for b in $(seq 1 $((i % 3 + 1))); do
		ip -n "$ns" link add "br$b" type bridge
		ip -n "$ns" link set "br$b" address "02:00:00:00:$hex:1$b"
		line+="02000000${hex}1$b"
	done

	# A session starts in a home of the test's, as on a host of its own,
	# not with this machine's dotfiles for root, which a login shell
	# would run for every command. A host that pretends to be another
	# system or CPU finds its uname first on the PATH.
	local pretend path=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
	pretend="$(pretends "$name")"
	if [ -n "$pretend" ]; then
		mkdir "$T/shim-$name"
		printf '#!/bin/sh\necho "%s"\n' "${pretend%%:*}" >"$T/shim-$name/uname"
		chmod 755 "$T/shim-$name/uname"
		path="$T/shim-$name:$path"
	fi
	fleet_sshd "$name" "$i" "SetEnv HOME=$T/home PATH=$path"

	local binary=
	case "$name" in
	"$OWN_BINARY") binary="$T/own/mymac" ;;
	"$TWO_LINES") binary="$T/two-lines" ;;
	"$NOT_HEX") binary="$T/not-hex" ;;
	"$BUSY") binary="$T/busy" ;;
	esac
	# Each host makes its working directory in a directory of its own.
	printf "'%s' ansible_host=%s mymac_remote_tmp=%s%s\n" \
	    "$(inventory_name "$name")" "$host_ip" "$T/tmp-$name" \
	    "${binary:+ mymac_binary=$binary}" >>"$T/inventory/hosts"
	case "$name" in
	"$UNREACHABLE") status=unreachable, ;;
	"$READ_ONLY" | "$NOEXEC" | "$FULL") status=failed, ;;
	"$TWO_LINES" | "$NOT_HEX") status=invalid, ;;
	"$UNKNOWN") status=unsupported, ;;
	*) status="ok,$line" ;;
	esac
	if [ "$name" = "$ODD_NAME" ]; then
		echo "\"h07,\"\"q\"\"\",$status"
	else
		echo "$name,$status"
	fi >>"$T/expected.csv"
	printf '%s\t%s\t%s\n' "$(inventory_name "$name")" "${status%%,*}" \
	    "${status#*,}" >>"$T/expected.tsv"
	echo "$line" >"$T/$name.line"
}

# The CPU time that the hosts' side (every sshd, with the sessions and
# programs it starts) and the controller's side (ansible-playbook, its
# workers and SSH, also the connections it leaves open) spend, counted
# by two cgroups of the test's own where the machine has cgroup v2.
make_cpu_groups() {
	local root pid
	root="$(findmnt -n -t cgroup2 -o TARGET | head -n 1)"
	[ -n "$root" ] || return 0
	export CG_HOSTS="$root/mymac-fleet-hosts-$$" CG_CTL="$root/mymac-fleet-ctl-$$"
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
	RUN_BEGAN="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
	start="$(date +%s%N)"
	sh -c '[ -z "$1" ] || echo $$ >"$1/cgroup.procs"; shift; exec "$@"' \
	    sh "${CG_CTL:-}" ip netns exec "$CTL" env HOME="$T" ANSIBLE_CONFIG="$CFG" \
	    ANSIBLE_LOCAL_TEMP="$T/local-tmp" \
	    ANSIBLE_REMOTE_TEMP="$T/ansible-remote" ANSIBLE_NOCOLOR=1 $PLAY_ENV \
	    timeout 600 ansible-playbook -v "$@" "$PLAYBOOK" \
	    >"$LOG" 2>&1 || status=$?
	end="$(date +%s%N)"
	RUN_ENDED="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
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

# The whole of the play's recap for host $1: ok=N changed=N ... ignored=N.
recap_line() {
	grep -E "^$1 +: ok=" "$LOG" | sed 's/^[^:]*: *//; s/  */ /g; s/ $//'
}

# The recap's count named $2 (changed, ignored) for host $1.
recap_count() {
	grep -E "^$1 +: ok=" "$LOG" | grep -oE "$2=[0-9]+" | cut -d= -f2
}

# The SHA-1 of the file that host $1 ran, as its stand-in wrote it down.
ran_sum() {
	cut -d' ' -f1 "$T/ran/$(cat "$T/$1.ip")"
}

@test "the fleet is collected in one run and every host is reported" {
	local forks
	forks="$(ANSIBLE_CONFIG="$CFG" ansible-config dump |
	    sed -n 's/^DEFAULT_FORKS([^)]*) = //p')"
	[ "$forks" -ge 8 ]
	local i name host build pretend times want

	# An earlier run's table and files. A host that has left the
	# inventory loses its row and its file in a run of the whole fleet;
	# the run's hosts get new ones.
	mkdir -p "$T/collected/$UNREACHABLE" "$T/collected/$FULL" "$T/collected/h99"
	printf 'host,status,mac,collected\n%s\n%s\n' \
	    h99,ok,020000000099,2001-01-01T00:00:00Z \
	    h02,ok,020000000099,2001-01-01T00:00:00Z >"$T/collected/inventory.csv"
	for name in "$UNREACHABLE" "$FULL" h99; do
		echo 020000000099 >"$T/collected/$name/myMAC"
	done

	run_playbook -i "$T/inventory" -e mymac_whole_fleet=true
	echo "# $FLEET_SIZE hosts, $forks forks: the playbook ran in ${WALL} s," \
	    "using $CPU_CTL CPU-seconds on the controller and $CPU_HOSTS on the hosts" >&3
	# Ansible's status when a host was unreachable.
	[ "$status" -eq 4 ] || { cat "$LOG" >&2; return 1; }

	# The table, byte for byte but for the time, and read back as CSV,
	# with one time for the whole run.
	sed 's/,[^,]*$//' "$T/collected/inventory.csv" | diff -u "$T/expected.csv" - ||
	    { grep '^fatal: ' "$LOG" >&2; return 1; }
	times="$(table_times "$T/collected/inventory.csv" "$T/expected.tsv")"
	[ "$(echo "$times" | wc -l)" -eq 1 ]
	in_run "$times"

	for i in $(seq 1 "$FLEET_SIZE"); do
		name="$(host_name "$i")"
		host="$(inventory_name "$name")"
		case "$name" in
		"$UNREACHABLE" | "$READ_ONLY" | "$NOEXEC" | "$FULL" | \
		    "$TWO_LINES" | "$NOT_HEX" | "$UNKNOWN")
			[ ! -e "$T/collected/$host" ]
			;;
		*)
			NS="$FLEET-$i" WORK="$T/collected/$host" \
			    assert_file "$(NS="$FLEET-$i" kernel_line)"
			NS="$FLEET-$i" WORK="$T/collected/$host" \
			    assert_file "$(cat "$T/$name.line")"
			[ "$(recap "$host")" = "unreachable=0 failed=0" ]
			# Only the run itself is a change.
			[ "$(recap_count "$host" changed)" -eq 1 ]
			;;
		esac
		# Each host ran the build for its system and CPU.
		case "$name" in
		"$OWN_BINARY" | "$BUSY" | "$TWO_LINES" | "$NOT_HEX" | \
		    "$UNREACHABLE" | "$READ_ONLY" | "$NOEXEC" | "$UNKNOWN") ;;
		*)
			pretend="$(pretends "$name")"
			build="${pretend#*:}"
			[ "$(ran_sum "$name")" = "$(cat "$T/stage/${build:-linux-x86_64}.sha1")" ] ||
			    { echo "$name ran the wrong build" >&2; return 1; }
			;;
		esac
		# Nothing is left behind on the host, but where it could not be
		# removed.
		if [ "$name" = "$BUSY" ]; then
			[ "$(ls -A "$T/tmp-$name" | wc -l)" -eq 1 ]
		else
			[ -z "$(ls -A "$T/tmp-$name")" ]
		fi
	done
	[ -z "$(ls -A "$T/ansible-remote")" ]
	[ ! -e "$T/collected/h99" ]

	# Naming the hosts that were not collected changes nothing.
	! grep -qE '^changed: \[[^]]+\] => \(item=' "$LOG" || return 1
	grep -qE '^ok: \[[^]]+\] => \(item=' "$LOG"
	[ "$(recap "$UNREACHABLE")" = "unreachable=1 failed=0" ]
	for name in "$READ_ONLY" "$NOEXEC" "$FULL" "$TWO_LINES" "$NOT_HEX" "$UNKNOWN"; do
		[ "$(recap "$name")" = "unreachable=0 failed=1" ]
	done
	# The recap counts one task a host, the run, which changed the hosts
	# where mymac ran; the host the play began with also ran the start,
	# the write and the naming of those not collected; each host not
	# collected then failed, or was unreachable, in a task of its own.
	[ "$(recap_line "$UNREACHABLE")" = \
	    "ok=4 changed=0 unreachable=1 failed=0 skipped=0 rescued=0 ignored=0" ]
	for i in $(seq 2 "$FLEET_SIZE"); do
		name="$(host_name "$i")"
		case "$name" in
		"$UNKNOWN") want="ok=1 changed=0 unreachable=0 failed=1" ;;
		"$READ_ONLY" | "$NOEXEC" | "$FULL" | "$TWO_LINES" | "$NOT_HEX")
			want="ok=1 changed=1 unreachable=0 failed=1" ;;
		"$BUSY") [ "$FLEET_MODE" = collection ] || continue
			want="ok=1 changed=1 unreachable=0 failed=0" ;;
		*) want="ok=1 changed=1 unreachable=0 failed=0" ;;
		esac
		[ "$(recap_line "$(inventory_name "$name")")" = \
		    "$want skipped=0 rescued=0 ignored=0" ] ||
		    { echo "$name: $(recap_line "$(inventory_name "$name")")" >&2; return 1; }
	done
	# The host's failure is mymac's own, with its reason.
	grep -q "fatal: \[$FULL\]: FAILED! .*mymac: cannot write myMAC: No space left on device" "$LOG"
	# A file that is not one line of addresses is refused, and its second
	# line, a row of its own, is not in the table.
	for name in "$TWO_LINES" "$NOT_HEX"; do
		grep -q "fatal: \[$name\]: FAILED! .*myMAC is not one line" "$LOG"
	done
	! grep -q 0000deadbeef "$T/collected/inventory.csv" || return 1
	# The host without a build for its CPU is told so, and nothing was
	# copied to it or run there.
	grep -q "fatal: \[$UNKNOWN\]: FAILED! .*no mymac in $T/release for .*Linux mips64" "$LOG"
	[ ! -e "$T/ran/$(cat "$T/$UNKNOWN.ip")" ]
	! grep -q "changed: \[$UNKNOWN\]" "$LOG" || return 1
	# The directory left on the host is a warning; the line stands. The
	# playbook of a path shows it as an ignored failure.
	if [ "$FLEET_MODE" = path ]; then
		[ "$(recap_count "$BUSY" ignored)" -eq 1 ]
		grep -q "fatal: \[$BUSY\]: FAILED! .*warning: cannot remove the working directory.*Device or resource busy" "$LOG"
	else
		[ "$(recap_count "$BUSY" ignored)" -eq 0 ]
		# Ansible wraps a warning's lines.
		tr '\n' ' ' <"$LOG" | grep -q "\[WARNING\]: [^[]*cannot remove the working directory[^[]*Device or resource busy"
	fi
	# The host variable's binary is the one copied to that host.
	local sum
	sum="$(sha1sum <"$T/own/mymac" | cut -d' ' -f1)"
	[ "$sum" != "$(cat "$T/stage/linux-x86_64.sha1")" ]
	[ "$(ran_sum "$OWN_BINARY")" = "$sum" ]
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
	    diff -u - <(sed 's/,[^,]*$//' "$T/nobody-collected/inventory.csv")
	in_run "$(table_times "$T/nobody-collected/inventory.csv" \
	    <(printf 'gone\tunreachable\t\nelsewhere\tunreachable\t\n'))"
	[ ! -e "$T/nobody-collected/gone/myMAC" ]
}

@test "a run of one host renews its row and keeps every other" {
	local host=h02 i=2 old new
	[ -s "$T/collected/inventory.csv" ] ||
	    { echo "needs the fleet's table from the first test" >&2; return 1; }
	cp "$T/collected/inventory.csv" "$T/before.csv"
	(cd "$T/collected" && find . -type f ! -path "./$host/*" -exec sha1sum {} + |
	    sort) >"$T/before.sums"

	run_playbook -i "$T/inventory" --limit "$host"
	echo "# one host: the playbook ran in ${WALL} s, using $CPU_CTL" \
	    "CPU-seconds on the controller and $CPU_HOSTS on the host" >&3
	[ "$status" -eq 0 ] || { cat "$LOG" >&2; return 1; }

	# Every other row, and every other host's file, stays as it was;
	# order.json, where every run takes its number, does not.
	diff -u <(grep -v "^$host," "$T/before.csv") \
	    <(grep -v "^$host," "$T/collected/inventory.csv")
	(cd "$T/collected" && find . -type f ! -path "./$host/*" ! -name inventory.csv \
	    ! -name order.json -exec sha1sum {} + | sort) |
	    diff -u <(grep -v -e ' ./inventory.csv$' -e ' ./order.json$' "$T/before.sums") -
	# The host's row is this run's.
	old="$(grep "^$host," "$T/before.csv")"
	new="$(grep "^$host," "$T/collected/inventory.csv")"
	[ "${new%,*}" = "$host,ok,$(cat "$T/$host.line")" ]
	[ "${old%,*}" = "${new%,*}" ]
	in_run "${new##*,}"
	[[ "${old##*,}" < "${new##*,}" ]]
	NS="$FLEET-$i" WORK="$T/collected/$host" assert_file "$(cat "$T/$host.line")"
	[ "$(grep -cE '^[^ ]+ +: ok=' "$LOG")" -eq 1 ]
	# A run where every host was collected has no host to report, and
	# says nothing of it.
	! grep -q 'Could not match supplied host pattern' "$LOG" || return 1
	# The collection's own playbook is not the deprecated one.
	[ "$FLEET_MODE" = path ] || ! grep -q "runs the collection's playbook" "$LOG" || return 1
}

@test "the deprecated playbook of the source, by its path, runs the collection's and says it is deprecated" {
	[ -s "$T/collected/inventory.csv" ] ||
	    { echo "needs the fleet's table from the first test" >&2; return 1; }
	PLAYBOOK="$FLEET_SRC/contrib/collect.yml" run_playbook -i "$T/inventory" --limit h04
	[ "$status" -eq 0 ] || { cat "$LOG" >&2; return 1; }
	in_run "$(grep '^h04,' "$T/collected/inventory.csv" | cut -d, -f4)"
	# Ansible wraps a warning's lines.
	tr '\n' ' ' <"$LOG" | tr -s ' ' | grep -qF "[DEPRECATION WARNING]: contrib/collect.yml runs the collection's playbook; run \`ansible-playbook mymac.fleet.collect\` instead. This feature will be removed from mymac.fleet in version 2.0.0." ||
	    { cat "$LOG" >&2; return 1; }
}

@test "the history holds each host's first row, a host that left, and nothing of a run that changed nothing" {
	local first name
	[ -s "$T/collected/history.csv" ] ||
	    { echo "needs the fleet's collection from the first tests" >&2; return 1; }
	# The first run's time, which the one-host run did not change for h03.
	first="$(grep '^h03,' "$T/collected/inventory.csv" | cut -d, -f4)"
	{
		while IFS=$'\t' read -r name status mac; do
			if [ "$name" = h02 ]; then
				printf '%s\t%s\t%s\t%s\tok\t020000000099\n' "$first" "$name" "$status" "$mac"
			else
				printf '%s\t%s\t%s\t%s\t\t\n' "$first" "$name" "$status" "$mac"
			fi
		done <"$T/expected.tsv"
		printf '%s\th99\tremoved\t\tok\t020000000099\n' "$first"
	} >"$T/history.tsv"
	history_rows "$T/collected" | diff -u "$T/history.tsv" -
	# No address is any two hosts', and no run is left open.
	[ "$(cat "$T/collected/shared.csv")" = mac,hosts ]
	[ ! -e "$T/collected/.history.journal" ]
	# A run that reaches no host records its hosts all the same.
	history_rows "$T/nobody-collected" | cut -f2- |
	    diff -u <(printf 'gone\tunreachable\t\t\t\nelsewhere\tunreachable\t\t\t\n') -
}

@test "a run after hosts changed records a row for each, with the old and the new line, and lists an address two hosts share" {
	local line17 line21 i pids
	cp "$T/collected/history.csv" "$T/history-before.csv"
	# h17 gains a veth pair and one of its bridges another address; h21's
	# bridge takes the address of h22's uplink; h23 stops answering.
	ip -n "$FLEET-17" link add fleetv0 address 02:00:00:00:11:a0 type veth \
	    peer name fleetv1 address 02:00:00:00:11:a1
	ip -n "$FLEET-17" link set br2 address 02:00:00:00:11:b2
	ip -n "$FLEET-21" link set br1 address 02:00:00:00:16:01
	# Its sessions too: the connection that Ansible keeps open from an
	# earlier run would still reach it.
	stop_sshd h23
	pids="$(ip netns pids "$FLEET-23")"
	[ -z "$pids" ] || kill $pids
	for i in $(seq 1 50); do
		[ -n "$(ip netns pids "$FLEET-23")" ] || break
		sleep 0.1
	done
	[ -z "$(ip netns pids "$FLEET-23")" ]
	line17="$(NS="$FLEET-17" kernel_line)"
	line21="$(NS="$FLEET-21" kernel_line)"
	[ "$line17" != "$(cat "$T/h17.line")" ] && [ "$line21" != "$(cat "$T/h21.line")" ]

	run_playbook -i "$T/inventory" --limit h17,h21,h22,h23
	echo "# four hosts, three changed: the playbook ran in ${WALL} s" >&3
	[ "$status" -eq 4 ] || { cat "$LOG" >&2; return 1; }

	# The earlier rows as they were, then exactly one row for each host
	# whose row changed, in inventory order, none for h22.
	cmp "$T/history-before.csv" <(head -c "$(stat -c %s "$T/history-before.csv")" \
	    "$T/collected/history.csv")
	history_rows "$T/collected" | tail -n +"$(($(wc -l <"$T/history-before.csv")))" >"$T/new.tsv"
	[ "$(wc -l <"$T/new.tsv")" -eq 3 ]
	in_run "$(cut -f1 "$T/new.tsv" | sort -u)"
	cut -f2- "$T/new.tsv" | diff -u <(printf '%s\t%s\t%s\tok\t%s\n' \
	    h17 ok "$line17" "$(cat "$T/h17.line")" \
	    h21 ok "$line21" "$(cat "$T/h21.line")" \
	    h23 unreachable "" "$(cat "$T/h23.line")") -
	# The shared address, its hosts in inventory order, and the play's
	# warning, which fails no host.
	printf 'mac,hosts\n020000001601,h21 h22\n' | diff -u - "$T/collected/shared.csv"
	# The play's own line, not the task's result that -v prints too.
	grep -q "^warning: 1 address is shared by 2 hosts, listed in $T/collected/shared.csv" "$LOG"
	for i in h21 h22; do
		[ "$(recap "$i")" = "unreachable=0 failed=0" ]
	done
	[ ! -e "$T/collected/.history.journal" ]
	ip netns exec "$FLEET-23" /usr/sbin/sshd -f "$T/h23.sshd" -E "$T/h23.log"
}

@test "a history of another header is kept under a name of its own, never over another file, and the play says so" {
	local dir="$T/other-header" kept
	mkdir -p "$dir"
	printf 'when,who\n2001,someone\n' >"$T/other-history.csv"
	cp "$T/other-history.csv" "$dir/history.csv"
	# The name the writer would take first is a planted link: it is
	# neither followed nor replaced.
	echo victim >"$T/victim"
	ln -s "$T/victim" "$dir/history.csv.978307200.old"
	printf '{"inventory": ["h02"], "collected": "2001-01-01T00:00:00Z",
	    "hosts": {"h02": {"status": "collected", "hex": "0a"}}}' >"$T/other.json"
	run_writer "$dir" "$T/other.json"
	[ "$status" -eq 0 ] || { echo "$OUT" >&2; return 1; }
	[[ "$OUT" == *'"notes": ["history.csv had another header: kept as history.csv.978307200-1.old, and a new history begun"]'* ]]
	cmp "$T/other-history.csv" "$dir/history.csv.978307200-1.old"
	[ "$(readlink "$dir/history.csv.978307200.old")" = "$T/victim" ]
	[ "$(cat "$T/victim")" = victim ]
	[ "$(history_rows "$dir")" = "$(printf '2001-01-01T00:00:00Z\th02\tok\t\t\t')" ]

	# Through the play, where the run's first call finds it.
	cp "$T/other-history.csv" "$dir/history.csv"
	run_playbook -i "$T/inventory" --limit h02 -e mymac_collect_dir="$dir"
	[ "$status" -eq 0 ] || { cat "$LOG" >&2; return 1; }
	kept="$(grep -o 'history.csv had another header: kept as [^ ,]*' "$LOG")"
	cmp "$T/other-history.csv" "$dir/${kept##* }"
	history_rows "$dir" >/dev/null
}
