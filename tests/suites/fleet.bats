#!/usr/bin/env bats
# The fleet's collection ($PLAYBOOK, see tests/helpers/fleet_hosts.bash) when
# hosts go wrong in time: hosts that hold a run, runs that overlap, runs
# stopped part-way and a writer killed at each of its renames, and a
# collection directory that others may write to. A small fleet of
# network namespaces with an sshd each, and the writer driven alone
# where no host is needed.

load ../helpers/fleet_hosts

# The hosts, by their namespace's number.
HOSTS="s1:1 s2:2 s3:3 slow:4 hold:5 mute:6 drop:7 stuck:8 dies:9"

setup_file() {
	local why
	why="$(fleet_unavailable)"
	if [ -n "$why" ]; then
		skip_file "$why"
		return
	fi
	fleet_start
	mkdir -p "$T/tmp" "$T/started"

	# Stand-ins for mymac: one that waits until the test lets it go on
	# (or five minutes), one that never ends, and one that never ends
	# after the test is told it started.
	slow_stand_in
	printf '#!/bin/sh\nexec sleep 3600\n' >"$T/stuck-mymac"
	printf '#!/bin/sh\necho $$ >>"%s/started/dies"\nexec sleep 3600\n' "$T" \
	    >"$T/dies-mymac"
	chmod 755 "$T/slow-mymac" "$T/stuck-mymac" "$T/dies-mymac"

	local host name i
	for host in $HOSTS; do
		name="${host%:*}" i="${host#*:}"
		fleet_link "$i"
		case "$name" in
		# Takes the login, and every command it is given never ends.
		hold) fleet_sshd "$name" "$i" "ForceCommand sleep 3600" ;;
		# Port 22 takes the connection and never says a word.
		mute)
			echo "192.0.2.$((4 * i - 2))" >"$T/$name.ip"
			ip netns exec "$FLEET-$i" /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 22))
s.listen(16)
held = []
while True:
    held.append(s.accept())' "$(cat "$T/$name.ip")" </dev/null >/dev/null 2>&1 3>&- &
			;;
		*) fleet_sshd "$name" "$i" ;;
		esac
		# Whatever the host sends to the controller goes nowhere.
		[ "$name" != drop ] ||
		    ip -n "$FLEET-$i" route add blackhole "192.0.2.$((4 * i - 3))/32"
	done
	await_sshds s1 s2 s3 slow hold drop stuck dies
}

teardown_file() {
	fleet_teardown
}

setup() {
	skip_if_file_skipped
}

# Fails unless a process of the controller has a connection to the
# address $1 or names it on its command line.
no_ssh_left() {
	local ip="$1" pid sockets
	sockets="$(ip netns exec "$CTL" ss -Htanp dst "$ip" | grep users: || true)"
	[ -z "$sockets" ] || { echo "left connected to $ip: $sockets" >&2; return 1; }
	for pid in $(ip netns pids "$CTL"); do
		! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qw -- "$ip" || {
			echo "left: $(tr '\0' ' ' <"/proc/$pid/cmdline")" >&2
			return 1
		}
	done
}

@test "a run ends within mymac_timeout whatever its hosts do, and a connection that dies ends through keepalives" {
	# The margin is Ansible's own start, the writer and the second play
	# for the four hosts, on a machine that other work may load.
	local dir="$T/slow-collected" host limit=20 margin=40
	inventory "$T/slow-hosts" s1 s2 hold mute drop "stuck:mymac_binary=$T/stuck-mymac"
	inventory "$T/dies-hosts" s3 "dies:mymac_binary=$T/dies-mymac"
	mkdir -p "$T/dies-hosts/host_vars"
	echo 'ansible_ssh_extra_args: -o ServerAliveInterval=1 -o ServerAliveCountMax=3' \
	    >"$T/dies-hosts/host_vars/dies.yml"

	# The two plays at once: the first waits out its limit, and in the
	# second the link of a host goes down while its mymac runs.
	PLAY_TIMEOUT=$((limit + margin)) timed_play slow -i "$T/slow-hosts" \
	    -e mymac_timeout="$limit" -e mymac_collect_dir="$dir" 3>&- &
	local slow=$!
	PLAY_TIMEOUT=$((3 * limit + margin)) timed_play dies -i "$T/dies-hosts" \
	    -e mymac_timeout=$((2 * limit)) -e mymac_collect_dir="$T/dies-collected" 3>&- &
	local dies=$!
	await_start dies 1 "$dies"
	ip -n "$FLEET-9" link set uplink down
	local down
	down="$(date +%s%N)"
	wait "$dies"
	wait "$slow"
	ip -n "$FLEET-9" link set uplink up
	echo "# four hosts that hold the run for good, limit $limit s: it ran in" \
	    "$(cat "$T/run-slow.wall") s; the dying connection's in $(cat "$T/run-dies.wall") s," \
	    "$(( ($(cat "$T/run-dies.end") - down) / 1000000000 )) s after its link went down" >&3

	# The dying host is given up by SSH, long before any limit.
	ended dies 4
	[ "$(row "$T/dies-collected" dies | cut -f2)" = unreachable ]
	fresh "$T/dies-collected" s3 "$(cat "$T/run-dies.began")"
	grep -q '^fatal: \[dies\]: UNREACHABLE!' "$T/run-dies.log" &&
	    ! grep -q '^fatal: \[dies\]: .*no answer from the host within' "$T/run-dies.log" ||
	    { cat "$T/run-dies.log" >&2; return 1; }
	# From the link's going down to the run's end.
	local after=$(( ($(cat "$T/run-dies.end") - down) / 1000000000 ))
	[ "$after" -lt "$limit" ] ||
	    { echo "the run ended $after s after the link went down" >&2; return 1; }
	no_ssh_left "$(cat "$T/dies.ip")"

	# The run ends at its limit, the sound hosts collected and the others
	# given up with the reason.
	[ "$(cat "$T/run-slow.status")" != 124 ] ||
	    { echo "the run was still going after $((limit + margin)) s" >&2; cat "$T/run-slow.log" >&2; return 1; }
	ended slow 4
	fresh "$dir" s1 "$(cat "$T/run-slow.began")"
	fresh "$dir" s2 "$(cat "$T/run-slow.began")"
	for host in hold mute drop stuck; do
		[[ "$(row "$dir" "$host" | cut -f2,3)" =~ ^(unreachable|failed)$'\t'$ ]] ||
		    { echo "$host: $(row "$dir" "$host")" >&2; return 1; }
		grep -qE "^fatal: \[$host\]: (UNREACHABLE|FAILED)! .*no answer from the host within $limit s" \
		    "$T/run-slow.log" || { grep "$host" "$T/run-slow.log" >&2; return 1; }
	done
	# Nor is anything of theirs left on the controller.
	local left=
	for host in hold mute drop stuck; do
		no_ssh_left "$(cat "$T/$host.ip")" 2>>"$T/left" || left+=" $host"
	done
	[ -z "$left" ] || { echo "left for$left:" >&2; cat "$T/left" >&2; return 1; }
}

@test "runs that overlap leave each host's newest collection, and a history that follows on" {
	local dir="$T/side" h
	inventory "$T/side-hosts" s1 s2 s3 "slow:mymac_binary=$T/slow-mymac"
	rm -f "$T/started/slow" "$T/go-slow"

	# A run of the whole fleet, which the slow host holds, and a run of
	# one host begun after it and ended before it.
	timed_play whole -i "$T/side-hosts" -e mymac_collect_dir="$dir" 3>&- &
	local whole=$!
	await_start slow 1 "$whole"
	# A second later, so that the runs' times differ.
	sleep 1.1
	timed_play one -i "$T/side-hosts" --limit s1 -e mymac_collect_dir="$dir"
	kill -0 "$whole" 2>/dev/null && [ ! -e "$T/run-whole.status" ] ||
	    { echo "the whole run ended before the run of one host" >&2; return 1; }
	touch "$T/go-slow"
	wait "$whole"
	ended one 0
	ended whole 0
	fresh "$dir" s1 "$(cat "$T/run-one.began")"
	for h in s2 s3 slow; do
		fresh "$dir" "$h" "$(cat "$T/run-whole.began")"
	done
	history_rows "$dir" >"$T/side-1.tsv"
	! cut -f3 "$T/side-1.tsv" | grep -qx unreachable ||
	    { cat "$T/side-1.tsv" >&2; return 1; }

	# Two disjoint slices at once, after two hosts changed.
	ip -n "$FLEET-2" link add br1 address 02:00:00:00:02:11 type bridge
	ip -n "$FLEET-3" link add br1 address 02:00:00:00:03:11 type bridge
	timed_play a -i "$T/side-hosts" --limit s1,s2 -e mymac_collect_dir="$dir" 3>&- &
	local a=$!
	timed_play b -i "$T/side-hosts" --limit s3 -e mymac_collect_dir="$dir"
	wait "$a"
	ended a 0
	ended b 0
	fresh "$dir" s1 "$(cat "$T/run-a.began")"
	fresh "$dir" s2 "$(cat "$T/run-a.began")"
	fresh "$dir" s3 "$(cat "$T/run-b.began")"
	fresh "$dir" slow "$(cat "$T/run-whole.began")"
	history_rows "$dir" >"$T/side-2.tsv"
	# The earlier history stands, and each change is one row more.
	diff -u "$T/side-1.tsv" <(head -n "$(wc -l <"$T/side-1.tsv")" "$T/side-2.tsv")
	tail -n +"$(($(wc -l <"$T/side-1.tsv") + 1))" "$T/side-2.tsv" | cut -f2,3 | sort |
	    diff -u <(printf 's2\tok\ns3\tok\n') -
}

@test "the writer refuses a link, a FIFO, a second link or another's file in the collection directory, and writes nothing" {
	local base="$T/trusted" dir="$T/planted" name kind before r why wrong=
	rm -rf "$base"
	for r in "2001-01-01T00:00:00Z h02=02000000aa01 h03=02000000bb01" \
	    "2001-01-02T00:00:00Z h02=02000000aa02"; do
		# shellcheck disable=SC2086
		report $r >"$T/trust.json"
		run_writer "$base" "$T/trust.json"
		[ "$status" -eq 0 ] || { echo "$OUT" >&2; return 1; }
	done
	[ -f "$base/h02/myMAC" ] && [ -f "$base/shared.csv" ]
	report 2001-01-03T00:00:00Z h02=02000000aa03 h03=unreachable h04=02000000cc01 \
	    >"$T/trust.json"
	echo victim >"$T/victim"
	mkdir -p "$T/victim-dir"
	echo victim >"$T/victim-dir/myMAC"

	for name in inventory.csv history.csv shared.csv h02 h02/myMAC; do
		for kind in link fifo hard owner; do
			[ "$name:$kind" != h02:hard ] || continue
			rm -rf "$dir"
			cp -a "$base" "$dir"
			# Planted by another user in a directory that user may write
			# to, and not sticky, so the kernel's own guard does not apply.
			chmod 0777 "$dir" "$dir/h02"
			case "$kind" in
			link)
				rm -rf "${dir:?}/$name"
				if [ "$name" = h02 ]; then
					ln -s "$T/victim-dir" "$dir/$name"
				else
					ln -s "$T/victim" "$dir/$name"
				fi
				chown -h nobody "$dir/$name"
				;;
			fifo) rm -rf "${dir:?}/$name" && mkfifo "$dir/$name" ;;
			# The file as it was, with a second name outside.
			hard) ln "$dir/$name" "$T/second-$kind-${name////-}" ;;
			owner) chown nobody "$dir/$name" ;;
			esac
			# What the writer says: the entry, and what is wrong with it.
			case "$name:$kind" in
			h02:link | h02:fifo) why="it is not a directory" ;;
			*:link | *:fifo) why="it is not a regular file" ;;
			*:hard) why="it has 2 links" ;;
			*:owner) why="it is owned by uid $(id -u nobody), not by this user (uid $(id -u))" ;;
			esac
			before="$(listing "$dir")"
			run_writer "$dir" "$T/trust.json"
			if ! [ "$status" -eq 1 ] || [ "$OUT" != "${WRITER_PREFIX}refusing $name: $why" ]; then
				wrong+="$name, $kind: status $status: $OUT"$'\n'
			elif [ "$(listing "$dir")" != "$before" ]; then
				wrong+="$name, $kind: the directory changed"$'\n'
			fi
			[ "$(cat "$T/victim")" = victim ] && [ "$(cat "$T/victim-dir/myMAC")" = victim ]
			rm -f "$T/second-$kind-${name////-}"
		done
	done
	[ -z "$wrong" ] || { printf '%s' "$wrong" >&2; return 1; }
}

@test "a table or history row that is not CSV stops the writer, which keeps the file aside whole; a trimmed history is appended to" {
	local base="$T/trusted" dir="$T/broken" name kept before wrong=
	[ -s "$base/history.csv" ] || { echo "needs the trusted directory of the test before" >&2; return 1; }
	for name in inventory.csv history.csv; do
		rm -rf "$dir"
		cp -a "$base" "$dir"
		# Line 3 has a quoted field with more after its closing quote.
		sed -i '3s/^[^,]*,/"h0"x,/' "$dir/$name"
		cp "$dir/$name" "$T/broken-$name"
		before="$(listing "$dir" "$name")"
		run_writer "$dir" "$T/trust.json"
		kept="$(cd "$dir" && ls -d "$name".[0-9]*.old 2>/dev/null || true)"
		if ! [ "$status" -eq 1 ] || ! [[ "$OUT" == "$WRITER_PREFIX"*"$name line 3"* ]]; then
			wrong+="$name: status $status: $OUT"$'\n'
		elif [ -z "$kept" ] || [ "$(echo "$kept" | wc -l)" -ne 1 ] ||
		    ! cmp -s "$T/broken-$name" "$dir/$kept"; then
			wrong+="$name: not kept aside whole: $kept"$'\n'
		elif [ -e "$dir/$name" ] && ! cmp -s "$T/broken-$name" "$dir/$name"; then
			wrong+="$name: changed"$'\n'
		elif [ "$(listing "$dir" "$name" "$kept")" != "$before" ]; then
			wrong+="$name: other files changed"$'\n'
		fi
	done
	[ -z "$wrong" ] || { printf '%s' "$wrong" >&2; return 1; }

	# A history trimmed by hand to its first row: the next run adds to it
	# and keeps it as it is.
	rm -rf "$dir"
	cp -a "$base" "$dir"
	head -n 2 "$base/history.csv" >"$dir/history.csv"
	cp "$dir/history.csv" "$T/trimmed.csv"
	run_writer "$dir" "$T/trust.json"
	[ "$status" -eq 0 ] || { echo "$OUT" >&2; return 1; }
	cmp "$T/trimmed.csv" <(head -c "$(stat -c %s "$T/trimmed.csv")" "$dir/history.csv")
	[ "$(wc -l <"$dir/history.csv")" -gt 2 ]
	[ -z "$(cd "$dir" && ls -d ./*.old 2>/dev/null)" ]
}

@test "--check writes nothing on the controller, a refusal fails the run and writes nothing, and -b becomes no one there" {
	local dir="$T/side" before
	[ -s "$dir/inventory.csv" ] || { echo "needs the collection of the overlapping runs" >&2; return 1; }
	inventory "$T/check-hosts" s1 s2
	before="$(listing "$dir")"
	# The controller's become fails, and says so; the hosts' runs the
	# command it is given and notes that it did.
	cp -r "$T/check-hosts" "$T/become-hosts"
	mkdir -p "$T/become-hosts/host_vars"
	cat >"$T/controller-become" <<-SCRIPT
		#!/bin/sh
		echo "\$*" >>"$T/became-on-controller"
		echo "become on the controller" >&2
		exit 1
	SCRIPT
	cat >"$T/host-become" <<-SCRIPT
		#!/bin/sh
		echo "\$*" >>"$T/became-on-hosts"
		while [ \$# -gt 0 ] && [ "\$1" != /bin/sh ] && [ "\$1" != sh ]; do shift; done
		exec "\$@"
	SCRIPT
	chmod 755 "$T/controller-become" "$T/host-become"
	printf 'ansible_become_method: sudo\nansible_become_exe: %s\n' "$T/controller-become" \
	    >"$T/become-hosts/host_vars/localhost.yml"
	printf 'ansible_become_method: sudo\nansible_become_exe: %s\n' "$T/host-become" \
	    >>"$T/become-hosts/group_vars/all.yml"
	rm -f "$T/became-on-controller" "$T/became-on-hosts"

	timed_play check -i "$T/check-hosts" --check -e mymac_collect_dir="$dir" 3>&- &
	local check=$!
	# And through the play, a writer's refusal fails the run (status 2),
	# saying why, and writes nothing.
	rm -rf "$T/refused"
	cp -a "$dir" "$T/refused"
	ln "$T/refused/history.csv" "$T/refused-second"
	local refused_before
	refused_before="$(listing "$T/refused")"
	timed_play refused -i "$T/check-hosts" -e mymac_collect_dir="$T/refused" 3>&- &
	local refused=$!
	# Become from root to root too, which Ansible skips otherwise.
	PLAY_SETTINGS=ANSIBLE_BECOME_ALLOW_SAME_USER=true timed_play become \
	    -i "$T/become-hosts" -b -e mymac_collect_dir="$T/become-collected"
	wait "$check"
	wait "$refused"
	ended check 0
	[ "$(listing "$dir")" = "$before" ]
	ended refused 2
	grep -q '^fatal: \[s1\]: FAILED! .*history.csv' "$T/run-refused.log" ||
	    { cat "$T/run-refused.log" >&2; return 1; }
	[ "$(listing "$T/refused")" = "$refused_before" ]
	ended become 0
	[ ! -e "$T/became-on-controller" ] ||
	    { cat "$T/became-on-controller" >&2; return 1; }
	[ -s "$T/became-on-hosts" ]
	fresh "$T/become-collected" s1 "$(cat "$T/run-become.began")"
	fresh "$T/become-collected" s2 "$(cat "$T/run-become.began")"
}

@test "a run stopped before its write leaves the files as they were" {
	local sig dir
	inventory "$T/stop-hosts" s1 "slow:mymac_binary=$T/slow-mymac"
	rm -f "$T/started/slow" "$T/go-slow"
	for sig in INT KILL; do
		dir="$T/stop-$sig"
		rm -rf "$dir"
		cp -a "$T/side" "$dir"
		(play "$T/stop-$sig.log" -i "$T/stop-hosts" -e mymac_collect_dir="$dir") 3>&- &
		echo "$!" >"$T/stop-$sig.pid"
	done
	# Both runs wait on the slow host.
	await_start slow 2 "$(cat "$T/stop-INT.pid")" "$(cat "$T/stop-KILL.pid")"
	sleep 0.5
	for sig in INT KILL; do
		kill -s "$sig" "$(cat "$T/stop-$sig.pid")"
	done
	touch "$T/go-slow"
	for sig in INT KILL; do
		wait "$(cat "$T/stop-$sig.pid")" || true
		dir="$T/stop-$sig"
		(cd "$T/side" && sha1sum inventory.csv history.csv shared.csv) |
		    (cd "$dir" && sha1sum -c --quiet) ||
		    { echo "SIG$sig:" >&2; cat "$T/stop-$sig.log" >&2; return 1; }
		[ "$(cd "$dir" && ls)" = "$(cd "$T/side" && ls)" ]
	done
}

@test "a writer killed at any of its renames leaves files that the next run settles" {
	local base="$T/trusted" dir="$T/crash" n renames syscall k
	[ -s "$base/history.csv" ] || { echo "needs the trusted directory" >&2; return 1; }
	report 2002-01-01T00:00:00Z h02=02000000aa04 h03=02000000bb02 h04=unreachable \
	    >"$T/crash.json"
	report 2002-01-02T00:00:00Z h02=02000000aa05 h04=02000000cc02 >"$T/next.json"

	# The renames of a run, from one on a copy.
	rm -rf "$dir"
	cp -a "$base" "$dir"
	strace -qq -o "$T/renames.log" -e signal=none -e trace=rename,renameat,renameat2 \
	    $WRITER "$dir" <"$T/crash.json" >/dev/null
	renames="$(grep -c . "$T/renames.log")"
	[ "$renames" -ge 3 ] || { cat "$T/renames.log" >&2; return 1; }
	for n in $(seq 1 "$renames"); do
		rm -rf "$dir"
		cp -a "$base" "$dir"
		syscall="$(sed -n "${n}s/(.*//p" "$T/renames.log")"
		# The how-manyth call of its own kind the rename is.
		k="$(head -n "$n" "$T/renames.log" | grep -c "^$syscall(")"
		status=0
		strace -qq -o /dev/null -e signal=none -e trace="$syscall" \
		    -e inject="$syscall":error=EIO:signal=KILL:when="$k" \
		    $WRITER "$dir" <"$T/crash.json" >/dev/null 2>&1 || status=$?
		[ "$status" -eq 137 ] || { echo "rename $n: $status" >&2; return 1; }
		run_writer "$dir" "$T/next.json"
		[ "$status" -eq 0 ] || { echo "after rename $n: $OUT" >&2; return 1; }
		history_rows "$dir" >/dev/null || { echo "after rename $n" >&2; return 1; }
		[ "$(row "$dir" h02 | cut -f2-)" = "$(printf 'ok\t02000000aa05\t2002-01-02T00:00:00Z')" ]
		[ "$(row "$dir" h04 | cut -f2-)" = "$(printf 'ok\t02000000cc02\t2002-01-02T00:00:00Z')" ]
		[ "$(cat "$dir/h02/myMAC")" = 02000000aa05 ]
	done
	echo "# the writer killed at each of its $renames renames" >&3
}
