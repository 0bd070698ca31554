#!/usr/bin/env bats
# The fleet's collection ($PLAYBOOK, see tests/helpers/fleet_hosts.bash) as
# larger fleets and their controllers use it: slices of one fleet on one
# collection directory, any strategy the configuration names, a
# controller whose clock is stepped (libfaketime), a table kept aside and
# rebuilt from the history, the writer killed or out of space while it
# keeps a file aside, and hosts that misbehave alone: text a terminal
# acts on, megabytes of it, a mymac that hangs, a name too long for a
# file and a host Ansible fails itself. A small fleet of network
# namespaces with an sshd each, shell stand-ins for mymac where a host
# must misbehave, and the writer driven alone where no host is needed.

load ../helpers/fleet_hosts

# The hosts, by their namespace's number.
HOSTS="h1:1 h2:2 h3:3 h4:4 slow:5 hang:6 esc:7 loud8:8 loud100:9"

setup_file() {
	local why
	why="$(fleet_unavailable faketime)"
	[ -n "$why" ] || why="$(faked_clock_unavailable)"
	if [ -n "$why" ]; then
		skip_file "$why"
		return
	fi
	fleet_start
	mkdir -p "$T/tmp" "$T/tmp-hang" "$T/started" "$T/ran"
	# What libfaketime's own wrapper preloads, for the play's environment.
	FAKETIME_LIB="$(faketime -f +0 /bin/sh -c 'printf %s "$LD_PRELOAD"')"
	export FAKETIME_LIB

	# Stand-ins for mymac: one that notes each run, by the host's address,
	# and runs mymac; one that takes a while; one that waits until the
	# test lets it go on (or five minutes); one that hangs while the test
	# says so; and three that fail with text on standard error: escape
	# sequences, C1 controls and a bidi override, then 8 MB and 100 MB.
	cat >"$T/record-mymac" <<-SCRIPT
		#!/bin/sh
		set -- \$SSH_CONNECTION
		echo \$\$ >>"$T/ran/\$3"
		exec "$MYMAC"
	SCRIPT
	cat >"$T/late-mymac" <<-SCRIPT
		#!/bin/sh
		sleep 3
		exec "$MYMAC"
	SCRIPT
	slow_stand_in
	cat >"$T/hang-mymac" <<-SCRIPT
		#!/bin/sh
		echo \$\$ >>"$T/started/hang"
		[ ! -e "$T/hang-on" ] || exec sleep 3600
		exec "$MYMAC"
	SCRIPT
	cat >"$T/esc-mymac" <<-'SCRIPT'
		#!/bin/sh
		printf 'mymac: \033[2J\033[H\033]0;owned\007\302\233\061m\342\200\256exe.txt\177 done\n' >&2
		exit 1
	SCRIPT
	printf '#!/bin/sh\nhead -c %s /dev/zero | tr "\\0" x >&2\nexit 1\n' 8000000 \
	    >"$T/loud8-mymac"
	printf '#!/bin/sh\nhead -c %s /dev/zero | tr "\\0" x >&2\nexit 1\n' 100000000 \
	    >"$T/loud100-mymac"
	chmod 755 "$T"/*-mymac

	local host name i
	for host in $HOSTS; do
		name="${host%:*}" i="${host#*:}"
		fleet_link "$i"
		fleet_sshd "$name" "$i"
	done
	await_sshds h1 h2 h3 h4 slow hang esc loud8 loud100
	# A host of its own inventory name, on h3's namespace.
	cp "$T/h3.ip" "$T/undef.ip"
}

teardown_file() {
	fleet_teardown
}

setup() {
	skip_if_file_skipped
}

# Prints why libfaketime cannot step the clock of this machine's Python,
# if it cannot.
faked_clock_unavailable() {
	local lib now faked
	lib="$(faketime -f +0 /bin/sh -c 'printf %s "$LD_PRELOAD"')"
	now="$(date +%s)"
	faked="$(env LD_PRELOAD="$lib" FAKETIME=-1d /usr/bin/python3 -c \
	    'import time; print(int(time.time()))' 2>/dev/null || true)"
	[ -n "$faked" ] && [ $((now - faked)) -ge 86000 ] ||
	    echo "libfaketime ($lib) does not step Python's clock here"
}

# faked OFFSET: the settings (PLAY_SETTINGS) under which the play's
# processes, ansible-playbook and every worker it forks, read a clock
# OFFSET (libfaketime's +1d, -2d) from the real one. Their monotonic
# clock is stepped too, as libfaketime does by default: with it left
# alone, the timed waits of Ansible's result queue, which mix the two,
# fail with EINVAL.
faked() {
	echo "LD_PRELOAD=$FAKETIME_LIB FAKETIME=$1"
}

# window RUN [SECONDS]: sets RUN_BEGAN and RUN_ENDED, for in_run, to the
# times the run named RUN (timed_play) began and ended, SECONDS later.
window() {
	local edge
	for edge in began ended; do
		printf -v "RUN_${edge^^}" '%s' "$(date -u -d "@$(( $(date -u -d \
		    "$(cat "$T/run-$1.$edge")" +%s) + ${2:-0} ))" +%Y-%m-%dT%H:%M:%SZ)"
	done
}

# keep_history DIR NAME: notes what DIR's history holds now, and its inode,
# as NAME.
keep_history() {
	stat -c %i "$1/history.csv" >"$T/$2.inode"
	cp "$1/history.csv" "$T/$2.history"
}

# history_grew DIR NAME: fails unless DIR's history is the file noted as
# NAME, appended to in place: the same inode, and what it held then the
# start of what it holds now. Then notes it again.
history_grew() {
	[ "$(stat -c %i "$1/history.csv")" = "$(cat "$T/$2.inode")" ] ||
	    { echo "history.csv is another file: inode $(stat -c %i "$1/history.csv"), was $(cat "$T/$2.inode")" >&2; return 1; }
	cmp "$T/$2.history" <(head -c "$(stat -c %s "$T/$2.history")" "$1/history.csv") ||
	    { diff -u "$T/$2.history" "$1/history.csv" >&2; return 1; }
	keep_history "$1" "$2"
}

# results LOG TASK: how many hosts the play in LOG gave a result of the
# task named TASK, as the default callback prints each result under its
# task's banner.
results() {
	awk -v task="TASK [$2]" '
	/^TASK \[/ { current = index($0, task) == 1 }
	current && /^(ok|changed|fatal|failed|skipping): \[/ { n++ }
	END { print n + 0 }' "$1"
}

# The line that fails host $2 in the play's output $1.
fatal_line() {
	grep -E "^fatal: \[$2\]: [A-Z]+! " "$1"
}

# Fails unless host $2's fatal line in the play's output $1 holds the text
# $3 as the line shows it, within a JSON string.
fatal_says() {
	fatal_line "$1" "$2" | grep -qF -- "$3" ||
	    { echo "$2's fatal line does not say $3:" >&2; grep -F "[$2]" "$1" | cut -c 1-600 >&2; return 1; }
}

@test "slices of one fleet keep each other's hosts, side by side or one after the other; only a run of the whole fleet removes a host, never one of its inventory" {
	local dir="$T/slices" h
	inventory "$T/fleet" h1 h2 h3 h4
	inventory "$T/slice-a" h1 h2
	inventory "$T/slice-b" h3 h4
	timed_play fleet -i "$T/fleet" -e mymac_collect_dir="$dir"
	ended fleet 0
	keep_history "$dir" slices

	# The two slices at once (as AWX runs a sliced job), then one after
	# the other once two hosts changed.
	timed_play a -i "$T/slice-a" -e mymac_collect_dir="$dir" 3>&- &
	local a=$!
	timed_play b -i "$T/slice-b" -e mymac_collect_dir="$dir"
	wait "$a"
	ended a 0
	ended b 0
	for h in h1 h2; do fresh "$dir" "$h" "$(cat "$T/run-a.began")"; done
	for h in h3 h4; do fresh "$dir" "$h" "$(cat "$T/run-b.began")"; done
	history_grew "$dir" slices
	local was2 was3
	was2="$(row "$dir" h2 | cut -f3)"
	was3="$(row "$dir" h3 | cut -f3)"
	ip -n "$FLEET-2" link add br1 address 02:00:00:00:02:11 type bridge
	ip -n "$FLEET-3" link add br1 address 02:00:00:00:03:11 type bridge
	timed_play a2 -i "$T/slice-a" -e mymac_collect_dir="$dir"
	timed_play b2 -i "$T/slice-b" -e mymac_collect_dir="$dir"
	ended a2 0
	ended b2 0
	for h in h1 h2; do fresh "$dir" "$h" "$(cat "$T/run-a2.began")"; done
	for h in h3 h4; do fresh "$dir" "$h" "$(cat "$T/run-b2.began")"; done
	history_grew "$dir" slices
	history_rows "$dir" | tail -n 2 | cut -f2- | diff -u <(printf '%s\tok\t%s\tok\t%s\n' \
	    h2 "$(line_of h2)" "$was2" h3 "$(line_of h3)" "$was3") -

	# A run that says it covers the whole fleet, limited to one host of
	# its inventory, removes none of the others.
	timed_play limit -i "$T/fleet" --limit h1 -e mymac_whole_fleet=true \
	    -e mymac_collect_dir="$dir"
	ended limit 0
	[ "$(cut -d, -f1 "$dir/inventory.csv" | tr '\n' ' ')" = "host h1 h2 h3 h4 " ]
	fresh "$dir" h1 "$(cat "$T/run-limit.began")"
	history_grew "$dir" slices

	# A whole-fleet run of one slice removes the hosts it lacks: a removed
	# row each, which names what they were, and their files go.
	local gone3 gone4
	gone3="$(row "$dir" h3 | cut -f3)"
	gone4="$(row "$dir" h4 | cut -f3)"
	timed_play whole -i "$T/slice-a" -e mymac_whole_fleet=true -e mymac_collect_dir="$dir"
	ended whole 0
	[ "$(cut -d, -f1 "$dir/inventory.csv" | tr '\n' ' ')" = "host h1 h2 " ]
	[ ! -e "$dir/h3" ] && [ ! -e "$dir/h4" ] && [ -s "$dir/h1/myMAC" ]
	history_grew "$dir" slices
	history_rows "$dir" | tail -n 2 | cut -f2- | diff -u <(printf '%s\tremoved\t\tok\t%s\n' \
	    h3 "$gone3" h4 "$gone4") -
}

@test "whatever strategy the configuration names, the start and the write run once, after every host, at the run's start; --check runs nothing on the hosts" {
	local s dir times
	inventory "$T/shape" "h1:mymac_binary=$T/record-mymac" "h2:mymac_binary=$T/record-mymac" \
	    "h3:mymac_binary=$T/record-mymac" "slow:mymac_binary=$T/late-mymac"
	printf '%s\tok\t%s\n' h1 "$(line_of h1)" h2 "$(line_of h2)" h3 "$(line_of h3)" \
	    slow "$(line_of slow)" >"$T/shape.tsv"
	for s in free host_pinned linear; do
		dir="$T/strategy-$s"
		PLAY_SETTINGS="ANSIBLE_STRATEGY=$s" timed_play "$s" -i "$T/shape" \
		    -e mymac_collect_dir="$dir"
		ended "$s" 0
		times="$(table_times "$dir/inventory.csv" "$T/shape.tsv")" ||
		    { echo "under $s" >&2; cat "$T/run-$s.log" >&2; return 1; }
		[ "$(echo "$times" | wc -l)" -eq 1 ]
		window "$s"
		in_run "$times"
		[ "$(results "$T/run-$s.log" "Take the run's place in the collection directory's order")" -eq 1 ] &&
		    [ "$(results "$T/run-$s.log" "Write the collection directory")" -eq 1 ] ||
		    { echo "under $s:" >&2; cat "$T/run-$s.log" >&2; return 1; }
	done

	# The stand-in notes every run on the hosts; --check makes none.
	local ran
	ran="$(cat "$T"/ran/* | wc -l)"
	[ "$ran" -ge 9 ]
	timed_play check -i "$T/shape" --check -e mymac_collect_dir="$T/strategy-linear"
	ended check 0
	[ "$(cat "$T"/ran/* | wc -l)" -eq "$ran" ] ||
	    { echo "--check ran mymac on the hosts" >&2; cat "$T/run-check.log" >&2; return 1; }
	grep -q 'check mode: mymac was not run on the hosts' "$T/run-check.log"
}

@test "runs are ordered as they began, whatever the controller's clock says, and each row keeps the clock's time" {
	local dir="$T/clock" x
	inventory "$T/clock-hosts" h1 "slow:mymac_binary=$T/slow-mymac"
	rm -f "$T/started/slow" "$T/go-slow"

	# A run whose clock is a day ahead begins first and is held by the
	# slow host; a run of h1 with the right clock begins after it, once
	# h1 changed, and ends before it.
	PLAY_SETTINGS="$(faked +1d)" timed_play ahead -i "$T/clock-hosts" \
	    -e mymac_collect_dir="$dir" 3>&- &
	x=$!
	await_start slow 1 "$x"
	ip -n "$FLEET-1" link add br1 address 02:00:00:00:01:11 type bridge
	timed_play now -i "$T/clock-hosts" --limit h1 -e mymac_collect_dir="$dir"
	touch "$T/go-slow"
	wait "$x"
	ended now 0
	ended ahead 0
	# h1 keeps the row of the run that began later; the slow host's row
	# has the time of the clock that was ahead, and the later run said
	# that its clock was behind that.
	fresh "$dir" h1 "$(cat "$T/run-now.began")"
	window now
	in_run "$(row "$dir" h1 | cut -f4)"
	[ "$(row "$dir" slow | cut -f2,3)" = "$(printf 'ok\t%s' "$(line_of slow)")" ]
	window ahead 86400
	in_run "$(row "$dir" slow | cut -f4)"
	grep -q "^warning: the controller's clock (.*) is behind the newest run's time in $dir" \
	    "$T/run-now.log" || { cat "$T/run-now.log" >&2; return 1; }
	local line2
	line2="$(line_of h1)"

	# A run whose clock is two days behind, after h1 changed again: it
	# says the clock is behind, and its rows replace the newer-dated ones,
	# with its own time; the host's run, in a forked worker, read that
	# clock too.
	ip -n "$FLEET-1" link set br1 address 02:00:00:00:01:12
	PLAY_SETTINGS="$(faked -2d)" timed_play behind -i "$T/clock-hosts" --limit h1 \
	    -e mymac_collect_dir="$dir"
	ended behind 0
	[ "$(row "$dir" h1 | cut -f2,3)" = "$(printf 'ok\t%s' "$(line_of h1)")" ] ||
	    { row "$dir" h1 >&2; cat "$T/run-behind.log" >&2; return 1; }
	window behind -172800
	in_run "$(row "$dir" h1 | cut -f4)"
	in_run "$(grep -o '"started": "[^"]*"' "$T/run-behind.log" | head -n 1 | cut -d'"' -f4)"
	grep -q "^warning: the controller's clock (.*) is behind the newest run's time in $dir" \
	    "$T/run-behind.log" || { cat "$T/run-behind.log" >&2; return 1; }
	# The history follows on in the order the runs began, not the clock's.
	history_rows "$dir" runs | awk -F '\t' '$2 == "h1"' | cut -f2- |
	    diff -u <(printf 'h1\tok\t%s\t\t\nh1\tok\t%s\tok\t%s\n' "$line2" "$(line_of h1)" "$line2") -
}

@test "a table kept aside is rebuilt from the history, which each run appends to in place" {
	local dir="$T/replay" h kept
	inventory "$T/replay-hosts" h1 h2 h3 h4
	timed_play replay -i "$T/replay-hosts" -e mymac_collect_dir="$dir"
	ended replay 0
	keep_history "$dir" replay
	ip -n "$FLEET-1" link add br9 address 02:00:00:00:01:99 type bridge
	timed_play replay-h1 -i "$T/replay-hosts" --limit h1 -e mymac_collect_dir="$dir"
	ended replay-h1 0
	fresh "$dir" h1 "$(cat "$T/run-replay-h1.began")"
	history_grew "$dir" replay
	cp "$dir/inventory.csv" "$T/replay-table.csv"

	# A row that is not ours stops the next run, which keeps the table
	# aside whole.
	echo 'h9,ok,zz,2001-01-01T00:00:00Z' >>"$dir/inventory.csv"
	cp "$dir/inventory.csv" "$T/replay-bad.csv"
	timed_play replay-bad -i "$T/replay-hosts" --limit h3 -e mymac_collect_dir="$dir"
	ended replay-bad 2
	grep -q 'inventory.csv line 6: .*kept as inventory.csv\.[0-9]*\.old' "$T/run-replay-bad.log" ||
	    { cat "$T/run-replay-bad.log" >&2; return 1; }
	kept="$(cd "$dir" && ls -d inventory.csv.*.old)"
	cmp "$T/replay-bad.csv" "$dir/$kept"
	history_grew "$dir" replay

	# The next run rebuilds the table from the history: each host as the
	# history says, and h2's change with the row it replaced.
	local was2
	was2="$(grep '^h2,' "$T/replay-table.csv" | cut -d, -f3)"
	ip -n "$FLEET-2" link add br9 address 02:00:00:00:02:99 type bridge
	timed_play replay-h2 -i "$T/replay-hosts" --limit h2 -e mymac_collect_dir="$dir"
	ended replay-h2 0
	grep -q 'inventory.csv rebuilt from history.csv' "$T/run-replay-h2.log"
	[ "$(cut -d, -f1 "$dir/inventory.csv" | tr '\n' ' ')" = "host h1 h2 h3 h4 " ]
	fresh "$dir" h2 "$(cat "$T/run-replay-h2.began")"
	diff -u <(grep -v '^h2,' "$T/replay-table.csv") <(grep -v '^h2,' "$dir/inventory.csv")
	history_grew "$dir" replay
	history_rows "$dir" | tail -n 1 | cut -f2- |
	    diff -u <(printf 'h2\tok\t%s\tok\t%s\n' "$(line_of h2)" "$was2") -
	[ "$kept" = "$(cd "$dir" && ls -d inventory.csv.*.old)" ]
}

@test "a writer killed or out of space at any step of keeping a file aside leaves a directory that the next run settles" {
	local name base dir="$T/aside" calls n k syscall fault count=0 wrong=
	report 2003-01-01T00:00:00Z h02=02000000aa04 h03=02000000bb02 h04=unreachable \
	    >"$T/aside.json"
	report 2003-01-02T00:00:00Z h02=02000000aa05 h03=02000000bb03 h04=02000000cc02 \
	    >"$T/aside-next.json"
	# An earlier version's three-column table with its host's file, and a
	# history of another header beside a table of ours.
	base="$T/aside-inventory.csv"
	rm -rf "$base" "$T/aside-history.csv"
	mkdir -p "$base/h02"
	printf 'host,mac,collected\nh02,02000000aa01,2001-01-01T00:00:00Z\n' >"$base/inventory.csv"
	echo 02000000aa01 >"$base/h02/myMAC"
	base="$T/aside-history.csv"
	report 2001-01-01T00:00:00Z h02=02000000aa01 h03=02000000bb01 >"$T/aside-first.json"
	run_writer "$base" "$T/aside-first.json"
	[ "$status" -eq 0 ] || { echo "$OUT" >&2; return 1; }
	printf 'when,who\n2001,someone\n' >"$base/history.csv"

	for name in inventory.csv history.csv; do
		base="$T/aside-$name"
		# Each step of the run that names or syncs a file, from one on a
		# copy.
		rm -rf "$dir"
		cp -a "$base" "$dir"
		calls=link,linkat,rename,renameat,renameat2,unlink,unlinkat,fsync,fdatasync
		strace -qq -o "$T/aside-calls.log" -e signal=none -e trace="$calls" \
		    env PYTHONDONTWRITEBYTECODE=1 $WRITER "$dir" <"$T/aside.json" >/dev/null
		grep -q "\"$name\", .*\"$name\.[0-9]*\.old\"" "$T/aside-calls.log" ||
		    { echo "$name was not kept aside:" >&2; cat "$T/aside-calls.log" >&2; return 1; }
		for n in $(seq 1 "$(grep -c . "$T/aside-calls.log")"); do
			syscall="$(sed -n "${n}s/(.*//p" "$T/aside-calls.log")"
			k="$(head -n "$n" "$T/aside-calls.log" | grep -c "^$syscall(")"
			for fault in error=EIO:signal=KILL error=ENOSPC; do
				count=$((count + 1))
				rm -rf "$dir"
				cp -a "$base" "$dir"
				status=0
				OUT="$(strace -qq -o /dev/null -e signal=none -e trace="$syscall" \
				    -e inject="$syscall":"$fault":when="$k" \
				    env PYTHONDONTWRITEBYTECODE=1 $WRITER "$dir" <"$T/aside.json" 2>&1 >/dev/null)" ||
				    status=$?
				local at="$name, $syscall #$k ($(sed -n "${n}p" "$T/aside-calls.log" | cut -c 1-80)), $fault"
				# Killed, or stopped with a message of its own, one line.
				case "$fault:$status" in
				*KILL:137 | *ENOSPC:0) ;;
				*ENOSPC:1)
					[[ "$OUT" == "$WRITER_PREFIX"* ]] && [ "$(echo "$OUT" | wc -l)" -eq 1 ] ||
					    { wrong+="$at: $OUT"$'\n'; continue; }
					;;
				*) wrong+="$at: status $status: $OUT"$'\n'; continue ;;
				esac
				run_writer "$dir" "$T/aside-next.json"
				if [ "$status" -ne 0 ]; then
					wrong+="$at: the next run: $OUT"$'\n'
				elif ! history_rows "$dir" >/dev/null 2>"$T/aside-history.err"; then
					wrong+="$at: $(cat "$T/aside-history.err")"$'\n'
				elif [ "$(row "$dir" h02 | cut -f2-; row "$dir" h04 | cut -f2-)" != \
				    "$(printf 'ok\t02000000aa05\t2003-01-02T00:00:00Z\nok\t02000000cc02\t2003-01-02T00:00:00Z')" ] ||
				    [ "$(cat "$dir/h02/myMAC")" != 02000000aa05 ]; then
					wrong+="$at: $(cat "$dir/inventory.csv")"$'\n'
				elif [ "$(cd "$dir" && ls -d "$name".*.old | wc -l)" -ne 1 ] ||
				    ! cmp -s "$base/$name" "$dir/$(cd "$dir" && ls -d "$name".*.old)"; then
					wrong+="$at: kept aside: $(cd "$dir" && ls -d "$name".*)"$'\n'
				fi
			done
		done
	done
	echo "# the writer killed, and out of space, at each of its $((count / 2)) calls" >&3
	[ -z "$wrong" ] || { printf '%s' "$wrong" >&2; return 1; }
}

@test "a host's trouble stays its own: its text escaped and cut short, a hung mymac ended on the host, a name too long for a file, a host Ansible fails" {
	local long log="$T/run-bad.log" left h
	long="$(printf 'host%.0s' $(seq 1 70))"
	inventory "$T/bad-hosts" h1 undef "esc:mymac_binary=$T/esc-mymac" \
	    "loud8:mymac_binary=$T/loud8-mymac" \
	    "loud100:mymac_binary=$T/loud100-mymac mymac_timeout=30" \
	    "hang:mymac_binary=$T/hang-mymac mymac_timeout=5 mymac_remote_tmp=$T/tmp-hang"
	echo "$long ansible_host=$(cat "$T/h4.ip")" >>"$T/bad-hosts/hosts"
	mkdir -p "$T/bad-hosts/host_vars"

	# A first run: undef is collected, and the shell of hang's run is
	# killed while its mymac hangs, which leaves its working directory.
	touch "$T/hang-on"
	rm -f "$T/started/hang"
	timed_play first -i "$T/bad-hosts" --limit undef,hang -e mymac_collect_dir="$T/bad" 3>&- &
	local first=$!
	await_start hang 1 "$first"
	kill -KILL $(ps -o ppid= -p "$(head -n 1 "$T/started/hang")")
	wait "$first"
	[ "$(row "$T/bad" undef | cut -f2)" = ok ]
	left="$(echo "$T"/tmp-hang/mymac.*)"
	[ -d "$left" ]

	# Then undef's address is a template Ansible cannot fill, hang's
	# mymac runs, and the others fail as they do.
	printf 'ansible_host: "{{ undefined_var }}"\n' >"$T/bad-hosts/host_vars/undef.yml"
	rm "$T/hang-on"
	timed_play bad -i "$T/bad-hosts" -e mymac_collect_dir="$T/bad"
	ended bad 2
	fresh "$T/bad" h1 "$(cat "$T/run-bad.began")"
	fresh "$T/bad" hang "$(cat "$T/run-bad.began")"
	for h in undef esc loud8 loud100; do
		[ "$(row "$T/bad" "$h" | cut -f2,3)" = "$(printf 'failed\t')" ] ||
		    { echo "$h: $(row "$T/bad" "$h")" >&2; return 1; }
	done
	fatal_says "$log" undef "undefined_var"
	# The escapes are shown as \u001b and the like, and nothing of them
	# reaches the output as it was sent.
	fatal_says "$log" esc 'mymac: \\u001b[2J\\u001b[H\\u001b]0;owned\\u0007\\u009b1m\\u202eexe.txt\\u007f done'
	/usr/bin/python3 - "$log" <<-'PYTHON'
		import re, sys
		text = open(sys.argv[1], "rb").read().decode("utf-8", "replace")
		bad = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]")
		for number, line in enumerate(text.split("\n"), 1):
		    if bad.search(line):
		        sys.exit("line %d: %r" % (number, line[:300]))
	PYTHON
	# 8 MB and 100 MB of standard error: a short line that says how much
	# more there was, and a host that failed well within its limit.
	fatal_line "$log" loud8 | grep -qE '"msg": "[^"]{2000,2200} \[[0-9]+ bytes more\]"' &&
	    [ "$(fatal_line "$log" loud8 | wc -c)" -lt 2300 ] ||
	    { fatal_line "$log" loud8 | cut -c 1-300 >&2; return 1; }
	fatal_line "$log" loud100 | grep -qE '^fatal: \[loud100\]: FAILED! => \{"changed": false, "msg": "[^"]{2000,2200} \[[0-9]+ bytes more\]"' ||
	    { grep -F '[loud100]' "$log" | cut -c 1-300 >&2; return 1; }
	[ "$(wc -c <"$log")" -lt 200000 ]
	# The name no file can have fails alone.
	fatal_says "$log" "$long" 'File name too long'
	# The directory that the killed shell left is removed, and the play
	# says so (in a warning, which Ansible wraps at spaces and hyphens).
	local said="removed the working directory $left, which an earlier run left on the host"
	tr -d ' \n' <"$log" | grep -qF "${said// /}" ||
	    { grep -A3 WARNING "$log" >&2; return 1; }
	[ ! -e "$left" ]

	# A mymac that hangs, in two runs one after the other: the controller
	# gives up at its limit, and the host ends mymac soon after and
	# removes the working directory.
	touch "$T/hang-on"
	local n
	for n in 1 2; do
		timed_play "hang-$n" -i "$T/bad-hosts" --limit hang -e mymac_collect_dir="$T/bad"
		# Unreachable, as it never answered a command of the play's.
		ended "hang-$n" 4
		fatal_says "$T/run-hang-$n.log" hang 'no answer from the host within 5 s'
	done
	local pid rest=
	for n in $(seq 1 200); do
		rest=
		for pid in $(ip netns pids "$FLEET-6"); do
			[ "$(ps -o comm= -p "$pid")" = sshd ] ||
			    rest+=" $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c 1-60);"
		done
		[ -n "$rest" ] || [ -n "$(ls -A "$T/tmp-hang")" ] || break
		sleep 0.1
	done
	rm -f "$T/hang-on"
	[ -z "$rest" ] || { echo "left on the host:$rest" >&2; return 1; }
	[ -z "$(ls -A "$T/tmp-hang")" ] || { ls -la "$T/tmp-hang" >&2; return 1; }
}

@test "the collection directory is collected or a relative path in the play's directory, may be given from the home, and is refused as a symbolic link, which it names" {
	local d
	inventory "$T/home-hosts" h1
	echo 'mymac_collect_dir: ~/fleet' >>"$T/home-hosts/group_vars/all.yml"
	mkdir -p "$T/cwd"
	(cd "$T/cwd" && timed_play home -i "$T/home-hosts")
	ended home 0
	fresh "$T/fleet" h1 "$(cat "$T/run-home.began")"
	[ -z "$(ls -A "$T/cwd")" ]

	# Without one, collected in the directory the play runs in, where a
	# relative one is taken from too.
	inventory "$T/plain-hosts" h1
	mkdir -p "$T/cwd-default" "$T/cwd-relative"
	(cd "$T/cwd-default" && timed_play default -i "$T/plain-hosts")
	ended default 0
	fresh "$T/cwd-default/collected" h1 "$(cat "$T/run-default.began")"
	[ "$(ls -A "$T/cwd-default")" = collected ]
	(cd "$T/cwd-relative" && timed_play relative -i "$T/plain-hosts" -e mymac_collect_dir=there/fleet)
	ended relative 0
	fresh "$T/cwd-relative/there/fleet" h1 "$(cat "$T/run-relative.began")"
	[ "$(ls -A "$T/cwd-relative")" = there ]

	# A link, with or without a slash after it: refused, naming the
	# directory it points to, and nothing is written there.
	mkdir -p "$T/pointed"
	ln -s "$T/pointed" "$T/link"
	report 2001-01-01T00:00:00Z h02=02000000aa01 >"$T/link.json"
	for d in "$T/link" "$T/link/"; do
		run_writer "$d" "$T/link.json"
		[ "$status" -eq 1 ] && [[ "$OUT" == "$WRITER_PREFIX"*"$d"*"is a symbolic link"*"$T/pointed"* ]] ||
		    { echo "$d: status $status: $OUT" >&2; return 1; }
	done
	timed_play link -i "$T/home-hosts" -e mymac_collect_dir="$T/link/"
	ended link 2
	grep -q "is a symbolic link.*$T/pointed" "$T/run-link.log" ||
	    { cat "$T/run-link.log" >&2; return 1; }
	[ -z "$(ls -A "$T/pointed")" ]
}
