#!/usr/bin/env bats
# The cross-built mymac.exe ($MYMAC_EXE) run under Wine ($WINE). Wine
# answers GetAdaptersAddresses with the interfaces of the network
# namespace it runs in.

load ../helpers/netns

setup_file() {
	local missing=
	[ -n "${MYMAC_EXE:-}" ] && [ -f "$MYMAC_EXE" ] && [ -f "${HOLD_OPEN_EXE:-}" ] ||
	    missing="mymac.exe (MinGW-w64)"
	[ -x "${WINE:-}" ] && [ -x "${WINESERVER:-}" ] || missing="${missing:+$missing and }Wine"
	[ -x "${PLANT:-}" ] || missing="${missing:+$missing and }tests/helpers/plant.cpp's plant"
	local why="${missing:+needs $missing}"
	[ -n "$why" ] || why="$(netns_unavailable)"
	if [ -n "$why" ]; then
		skip_file "$why"
		return
	fi
	# One prefix for the whole file: Wine's first start takes seconds.
	export WINEPREFIX="$BATS_FILE_TMPDIR/wine" WINEDEBUG=-all
	"$WINE" wineboot --init >/dev/null 2>&1
	"$WINESERVER" -w
}

setup() {
	skip_if_file_skipped
	make_host
}

teardown() {
	[ -z "${IMMUTABLE:-}" ] || chattr -i "$IMMUTABLE"
	remove_host
}

# Runs mymac.exe with any arguments inside the namespace, in $WORK. Wine's
# server and services must start in the namespace and end with the run,
# or the next run would see this namespace's interfaces.
run_exe() {
	status=0
	ip netns exec "$NS" sh -c '
		cd "$1" && shift
		"$WINE" "$@"; rc=$?
		"$WINESERVER" -k 2>/dev/null; "$WINESERVER" -w
		exit $rc' sh "$WORK" "$MYMAC_EXE" "$@" \
	    >"$WORK.stdout" 2>"$WORK.stderr" || status=$?
}

# Runs mymac.exe as run_exe does, under strace with the options given.
run_exe_traced() {
	status=0
	ip netns exec "$NS" sh -c '
		cd "$1" && shift
		strace -qq -o /dev/null "$@" "$WINE" "$MYMAC_EXE"; rc=$?
		"$WINESERVER" -k 2>/dev/null; "$WINESERVER" -w
		exit $rc' sh "$WORK" "$@" \
	    >"$WORK.stdout" 2>"$WORK.stderr" || status=$?
}

# Fails unless myMAC holds exactly $1 and CR LF.
assert_crlf_file() {
	local want got
	want="$(printf '%s\r\n' "$1" | od -An -tx1)"
	got="$(od -An -tx1 "$WORK/myMAC")"
	if [ "$want" != "$got" ]; then
		od -c "$WORK/myMAC" >&2
		echo "expected: $1 CR LF" >&2
		return 1
	fi
}

@test "known interfaces give their addresses in the host's order, ending in CR LF" {
	add_known_interfaces
	printf 'old\nlines\n' >"$WORK/myMAC"

	run_exe
	[ "$status" -eq 0 ]
	assert_streams ""
	assert_crlf_file "$KNOWN_LINE"
	local kernel
	kernel="$(kernel_line)"
	assert_crlf_file "$kernel"
}

@test "a host with only loopback gives just CR LF" {
	ip -n "$NS" link set lo up
	run_exe
	[ "$status" -eq 0 ]
	assert_streams ""
	assert_crlf_file ""
}

@test "arguments change nothing" {
	ip -n "$NS" link add br0 type bridge
	ip -n "$NS" link set br0 address 02:00:00:00:00:02
	run_exe /? -h --version myMAC
	[ "$status" -eq 0 ]
	assert_streams ""
	assert_crlf_file 020000000002
}

@test "a directory named myMAC ends the run and stays" {
	mkdir "$WORK/myMAC"
	run_exe
	[ "$status" -eq 1 ]
	# Standard error is a text stream: its line ends in CR LF too.
	[ "$(od -An -c "$WORK.stderr" | tr -d ' \n' | tail -c 4)" = '\r\n' ]
	stderr_without_cr
	assert_streams "mymac: cannot remove myMAC: Is a directory"
	[ -d "$WORK/myMAC" ]
}

# Drops the CR of standard error's CR LF, for assert_streams.
stderr_without_cr() {
	tr -d '\r' <"$WORK.stderr" >"$WORK.stderr.lf"
	mv "$WORK.stderr.lf" "$WORK.stderr"
}

# Fails unless the run ended with status 1 and "cannot remove myMAC:
# Access denied", and the old myMAC, CR LF and all, is the only entry of
# the directory.
assert_old_kept() {
	[ "$status" -eq 1 ] || return 1
	stderr_without_cr
	assert_streams "mymac: cannot remove myMAC: Access denied"
	[ "$(ls -A "$WORK")" = myMAC ] || return 1
	[ "$(od -An -c "$WORK/myMAC" | tr -d ' \n')" = 'old\r\n' ]
}

# Skips the test unless the tools $@ are there, and fails in CI.
need_tools() {
	local tool
	for tool in "$@"; do
		command -v "$tool" >/dev/null || skip_outside_ci "needs $tool"
	done
}

@test "a directory named myMAC that another program works in ends the run and stays" {
	mkdir "$WORK/myMAC"
	: >"$WORK/held-file"
	# A program's working directory cannot be opened for deletion
	# ("Sharing violation"); it is still a directory.
	status=0
	ip netns exec "$NS" sh -c '
		cd "$1/myMAC"
		"$WINE" "$2" ../held-file ../held ../release & holder=$!
		cd "$1"
		i=0
		while [ ! -e held ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
		"$WINE" "$3"; rc=$?
		touch release; wait $holder
		"$WINESERVER" -k 2>/dev/null; "$WINESERVER" -w
		exit $rc' sh "$WORK" "$HOLD_OPEN_EXE" "$MYMAC_EXE" \
	    >"$WORK.stdout" 2>"$WORK.stderr" || status=$?
	[ "$status" -eq 1 ]
	stderr_without_cr
	assert_streams "mymac: cannot remove myMAC: Is a directory"
	[ -d "$WORK/myMAC" ]
}

@test "a read-only old myMAC ends the run and stays as it was, under its name" {
	# Wine takes a file without write permission for a read-only one.
	printf 'old\r\n' >"$WORK/myMAC"
	chmod a-w "$WORK/myMAC"
	# Renamed and put back, it would be the same file with the same
	# bytes; only its change time would tell.
	local before
	before="$(stat -c '%i %z' "$WORK/myMAC")"
	run_exe
	assert_old_kept
	[ "$(stat -c '%i %z' "$WORK/myMAC")" = "$before" ]
}

@test "an old myMAC in a directory where nothing can be removed ends the run and stays" {
	need_tools chattr
	printf 'old\r\n' >"$WORK/myMAC"
	chattr +i "$WORK"
	IMMUTABLE="$WORK"
	# The file is still at its name: the failed removal is not one that
	# another run did first.
	run_exe
	assert_old_kept
}

@test "an old myMAC that Windows will not delete after the rename goes back under its name" {
	printf 'old\r\n' >"$WORK/myMAC"
	# A file mapped for writing can be renamed but not deleted.
	status=0
	ip netns exec "$NS" sh -c '
		cd "$1"
		"$WINE" "$2" myMAC held release map & holder=$!
		i=0
		while [ ! -e held ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
		"$WINE" "$3"; rc=$?
		touch release; wait $holder || rc=$?
		"$WINESERVER" -k 2>/dev/null; "$WINESERVER" -w
		exit $rc' sh "$WORK" "$HOLD_OPEN_EXE" "$MYMAC_EXE" \
	    >"$WORK.stdout" 2>"$WORK.stderr" || status=$?
	rm "$WORK/held" "$WORK/release"
	assert_old_kept
}

@test "the system's text comes in the ANSI code page when standard error is a file" {
	# Wine's own texts for "Access denied" in each language, and the
	# ANSI code page it gives that language.
	local table='ru_RU.UTF-8 CP1251 Доступ запрещён
fr_FR.UTF-8 CP1252 Accès refusé
de_DE.UTF-8 CP1252 Zugriff verweigert'
	printf 'old\r\n' >"$WORK/myMAC"
	chmod a-w "$WORK/myMAC"
	local locale page text got
	while read -r locale page text; do
		LC_ALL="$locale" run_exe
		[ "$status" -eq 1 ]
		got="$(tr -d '\r' <"$WORK.stderr" | iconv -f "$page" -t UTF-8)"
		echo "$locale: $got"
		[ "$got" = "mymac: cannot remove myMAC: $text" ]
	done <<<"$table"
}

@test "the system's text comes in the console's code page when standard error is a console" {
	need_tools script localedef iconv perl
	# Wine's console shows text on the terminal in the terminal's
	# character set, which it learns from the C library's locale.
	local locales="$BATS_FILE_TMPDIR/locale"
	mkdir -p "$locales"
	[ -d "$locales/ru_RU.UTF-8" ] ||
	    localedef -i ru_RU -f UTF-8 "$locales/ru_RU.UTF-8"
	printf 'old\r\n' >"$WORK/myMAC"
	chmod a-w "$WORK/myMAC"

	status=0
	ip netns exec "$NS" env LOCPATH="$locales" LC_ALL=ru_RU.UTF-8 \
	    MYMAC_WORK="$WORK" script -qec 'cd "$MYMAC_WORK"
		"$WINE" "$MYMAC_EXE"; rc=$?
		"$WINESERVER" -k 2>/dev/null; "$WINESERVER" -w; exit $rc' \
	    /dev/null >"$WORK.terminal" 2>&1 </dev/null || status=$?
	[ "$status" -eq 1 ]
	# The console draws a space by moving the cursor, and hides it while
	# it draws.
	local shown
	shown="$(perl -pe 's/\e\[(\d*)C/" " x ($1 || 1)/ge; s/\e\[[?\d;]*[A-Za-z]//g; s/\r//g' \
	    "$WORK.terminal")"
	echo "terminal: $shown"
	# Windows' C runtime passes a text stream's bytes to the console,
	# which decodes them in its output code page, CP866 for Russian, not
	# the ANSI code page, CP1251. Wine's C runtime first turns each byte
	# into the character of that number (its C locale), which this undoes.
	local decoded
	decoded="$(printf '%s\n' "$shown" | iconv -f UTF-8 -t LATIN1 | iconv -f CP866 -t UTF-8)"
	[ "$decoded" = "mymac: cannot remove myMAC: Доступ запрещён" ]

	# Standard output on the console decides nothing: standard error,
	# a file here, gets the ANSI code page.
	status=0
	ip netns exec "$NS" env LOCPATH="$locales" LC_ALL=ru_RU.UTF-8 \
	    MYMAC_WORK="$WORK" script -qec 'cd "$MYMAC_WORK"
		"$WINE" "$MYMAC_EXE" 2>"$MYMAC_WORK.stderr"; rc=$?
		"$WINESERVER" -k 2>/dev/null; "$WINESERVER" -w; exit $rc' \
	    /dev/null >"$WORK.terminal" 2>&1 </dev/null || status=$?
	[ "$status" -eq 1 ]
	decoded="$(tr -d '\r' <"$WORK.stderr" | iconv -f CP1251 -t UTF-8)"
	echo "standard error: $decoded"
	[ "$decoded" = "mymac: cannot remove myMAC: Доступ запрещён" ]
}

# Counts the writes in the traces $3... that went to the file whose inode
# is $1, made at $2 (seconds since the epoch): each is a line of that
# file. A file removed before it may have had the same inode. Prints
# the count, then how many offsets those writes were made at.
writes_to() {
	local inode="$1" born="$2"
	shift 2
	awk -v inode="$inode" -v born="$born" '
	{ t = $1; sub(/^[^ ]+ /, "") }
	match($0, /^(newfstatat|fstat)\([0-9]+/) {
		fd = substr($0, RSTART, RLENGTH); sub(/.*\(/, "", fd)
		if (match($0, /st_ino=[0-9]+/))
			ino[fd] = substr($0, RSTART + 7, RLENGTH - 7)
	}
	match($0, /^(pwrite64|write)\([0-9]+/) {
		fd = substr($0, RSTART, RLENGTH); sub(/.*\(/, "", fd)
		if ($NF > 0 && ino[fd] == inode && t + 0 > born + 0) {
			n++
			at = $0; sub(/\) += .*$/, "", at); sub(/.*, /, "", at)
			if (!(at in offsets)) { offsets[at] = 1; m++ }
		}
	}
	END { print n + 0, m + 0 }' "$@"
}

@test "two runs started together over an old myMAC both succeed" {
	need_tools strace
	ip -n "$NS" link add br0 type bridge
	ip -n "$NS" link set br0 address 02:00:00:00:0c:01
	local line
	line="$(printf '020000000c01\r\n' | od -An -c | tr -d ' \n')"
	local T="$BATS_TEST_TMPDIR" round got lines
	for round in 1 2 3 4 5 6; do
		rm -f "$WORK/myMAC"
		printf 'old\r\n' >"$WORK/myMAC"
		# One server for both, started first, so that neither run
		# waits for it and they start at the same moment. Each run's
		# trace says which file each of its writes went to.
		status=0
		ip netns exec "$NS" sh -c '
			cd "$1"
			"$WINESERVER" -p
			for run in first second; do
				strace -qq -v -ttt -o "$3/$run.trace" -P "$1/myMAC" \
				    -e trace=newfstatat,fstat,pwrite64,write \
				    "$WINE" "$2" 2>"$3/$run.err" &
				eval "$run=\$!"
			done
			wait $first; echo "first=$?"
			wait $second; echo "second=$?"
			"$WINESERVER" -k 2>/dev/null; "$WINESERVER" -w' sh "$WORK" \
		    "$MYMAC_EXE" "$T" >"$WORK.stdout" 2>"$WORK.stderr" || status=$?
		cat "$WORK.stdout" "$WORK.stderr" "$T/first.err" "$T/second.err"
		[ "$status" -eq 0 ]
		[ "$(cat "$WORK.stdout")" = "$(printf 'first=0\nsecond=0')" ]
		[ ! -s "$T/first.err" ] && [ ! -s "$T/second.err" ]
		# Nothing of the old file is left. The new file holds a line
		# for each write that reached it: both lines when both
		# removals came before either write, else the later run's.
		[ "$(ls -A "$WORK")" = myMAC ]
		read -r lines offsets < <(writes_to $(stat -c '%i %.9W' "$WORK/myMAC") \
		    "$T/first.trace" "$T/second.trace")
		got="$(od -An -c "$WORK/myMAC" | tr -d ' \n')"
		echo "round $round: $lines writes at $offsets offsets reached the file, which holds $got"
		# Wine writes at the end of a file as an fstat and a pwrite at
		# the size it found, so two runs that both look before either
		# writes write at one offset, and the file holds the later
		# line; Windows appends at the end in one step.
		case "$lines:$offsets" in
		1:1 | 2:1) [ "$got" = "$line" ] ;;
		2:2) [ "$got" = "$line$line" ] ;;
		*) return 1 ;;
		esac
	done
}

@test "a write that the flush reports failed ends the run" {
	need_tools strace
	ip -n "$NS" link add br0 type bridge
	# Wine flushes with an fsync in the program's own process, which
	# strace follows alone, not the services that Wine starts beside it.
	run_exe_traced -e trace=fsync,fdatasync \
	    -e inject=fsync,fdatasync:error=ENOSPC
	[ "$status" -eq 1 ]
	stderr_without_cr
	assert_streams "mymac: cannot write myMAC: Disk full"
}

@test "a write that writes nothing ends the run" {
	need_tools strace
	ip -n "$NS" link add br0 type bridge
	# Wine passes a write of no bytes up as such, from the program's own
	# process; a run that tried again would succeed.
	run_exe_traced -P "$WORK/myMAC" -e trace=pwrite64,write \
	    -e inject=pwrite64,write:retval=0:when=1
	[ "$status" -eq 1 ]
	stderr_without_cr
	assert_streams "mymac: cannot write myMAC: Write fault"
	[ ! -s "$WORK/myMAC" ]
}

@test "a write that writes part of the line goes on from there, at the end" {
	need_tools strace
	ip -n "$NS" link add br0 type bridge
	ip -n "$NS" link set br0 address 02:00:00:00:0b:01
	# The first write reports one byte written and writes none, so the
	# file holds what the later writes add: the line from its second
	# byte. A run that went on from the line's start would write that
	# start a second time.
	run_exe_traced -P "$WORK/myMAC" -e trace=pwrite64,write \
	    -e inject=pwrite64,write:retval=1:when=1
	[ "$status" -eq 0 ]
	assert_streams ""
	[ "$(od -An -c "$WORK/myMAC" | tr -d ' \n')" = '20000000b01\r\n' ] ||
	    { od -c "$WORK/myMAC" >&2; return 1; }
}

@test "a working directory that goes away before the removal ends the run there" {
	need_tools strace
	printf 'old\r\n' >"$WORK/myMAC"
	# Wine looks the name up through the prefix's drive Z:. That first
	# look is held back while the directory moves away, and then finds
	# no directory: the removal fails, and no later step runs.
	local trace="$BATS_TEST_TMPDIR/trace"
	ip netns exec "$NS" sh -c '
		cd "$1"
		strace -e quiet=all -o "$4" \
		    -P "$WINEPREFIX/dosdevices/z:$1/myMAC" \
		    -e trace=newfstatat,stat,lstat \
		    -e inject=newfstatat,stat,lstat:delay_enter=3000000:when=1 \
		    "$WINE" "$2" 2>"$3.stderr"; rc=$?
		"$WINESERVER" -k 2>/dev/null; "$WINESERVER" -w
		exit $rc' sh "$WORK" "$MYMAC_EXE" "$WORK" "$trace" \
	    >"$WORK.stdout" 2>"$WORK.strace" &
	local run=$! i=0
	while ! grep -qs myMAC "$trace" && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
	mv "$WORK" "$WORK.gone"
	status=0
	wait "$run" || status=$?
	cat "$trace" "$WORK.strace"
	[ $i -lt 200 ]
	[ "$status" -eq 1 ]
	stderr_without_cr
	assert_streams "mymac: cannot remove myMAC: Path not found"
	[ "$(ls -A "$WORK.gone")" = myMAC ]
	[ "$(od -An -c "$WORK.gone/myMAC" | tr -d ' \n')" = 'old\r\n' ]
}

@test "an entry planted at myMAC between the removal and the creation is never written" {
	ip -n "$NS" link add br0 type bridge
	local T="$BATS_TEST_TMPDIR" kind reason round refused cases=0
	while IFS='|' read -r kind reason; do
		printf 'keep\r\n' >"$T/target"
		refused=0
		# The planter takes the name whenever it is free, and wins the
		# race within a few runs.
		for round in 1 2 3 4 5; do
			rm -f "$WORK/myMAC" "$T/stop"
			printf 'old\r\n' >"$WORK/myMAC"
			status=0
			ip netns exec "$NS" sh -c '
				cd "$1"
				"$2" "$3" myMAC "$4" "$5" >"$5.count" & planter=$!
				"$WINE" "$6"; rc=$?
				touch "$5"; wait $planter || rc=$?
				"$WINESERVER" -k 2>/dev/null; "$WINESERVER" -w
				exit $rc' sh "$WORK" "$PLANT" "$kind" "$T/target" \
			    "$T/stop" "$MYMAC_EXE" >"$WORK.stdout" 2>"$WORK.stderr" ||
			    status=$?
			stderr_without_cr
			echo "$kind, round $round: status $status," \
			    "$(cat "$T/stop.count") planted, $(cat "$WORK.stderr")"
			[ "$(od -An -c "$T/target" | tr -d ' \n')" = 'keep\r\n' ]
			if [ "$status" -eq 0 ]; then
				# The run took the name first.
				assert_streams ""
				[ -f "$WORK/myMAC" ] && [ "$(stat -c %h "$WORK/myMAC")" -eq 1 ]
				continue
			fi
			[ "$status" -eq 1 ]
			assert_streams "mymac: cannot write myMAC: $reason"
			case "$kind" in
			link) [ "$WORK/myMAC" -ef "$T/target" ] ;;
			fifo) [ -p "$WORK/myMAC" ] ;;
			esac
			refused=1
			break
		done
		[ "$refused" -eq 1 ]
		cases=$((cases + 1))
	done <<-'CASES'
		link|Too many links
		fifo|Not a regular file
	CASES
	[ "$cases" -eq 2 ]
}

@test "a file put at myMAC between the removal and the open keeps its line, and the run's line follows it" {
	need_tools strace
	ip -n "$NS" link add br0 type bridge
	ip -n "$NS" link set br0 address 02:00:00:00:0a:01
	printf 'old\r\n' >"$WORK/myMAC"
	# Wine's server, which the program starts, opens the file for it:
	# once for the removal, then for the append, which is held back
	# while another program writes a line at the name.
	local trace="$BATS_TEST_TMPDIR/trace"
	ip netns exec "$NS" sh -c '
		cd "$1"
		strace -f --seccomp-bpf -e quiet=all -e signal=none -o "$4" \
		    -P "$WINEPREFIX/dosdevices/z:$1/myMAC" -e trace=openat \
		    -e inject=openat:delay_enter=2000000:when=2 \
		    "$WINE" "$2" 2>"$3.stderr"; rc=$?
		"$WINESERVER" -k 2>/dev/null; "$WINESERVER" -w
		exit $rc' sh "$WORK" "$MYMAC_EXE" "$WORK" "$trace" \
	    >"$WORK.stdout" 2>"$WORK.strace" &
	local run=$! i=0
	while [ "$(cat "$trace" 2>/dev/null | grep -c myMAC)" -lt 2 ] && [ $i -lt 200 ]; do
		sleep 0.05
		i=$((i + 1))
	done
	printf 'planted\r\n' >"$WORK/myMAC"
	status=0
	wait "$run" || status=$?
	cat "$trace" "$WORK.strace"
	# The open held back was the append's.
	[ $i -lt 200 ]
	grep myMAC "$trace" | sed -n 2p | grep -q 'O_CREAT.*DELAYED'
	[ "$status" -eq 0 ]
	stderr_without_cr
	assert_streams ""
	[ "$(ls -A "$WORK")" = myMAC ]
	[ "$(od -An -c "$WORK/myMAC" | tr -d ' \n')" = 'planted\r\n020000000a01\r\n' ] ||
	    { od -c "$WORK/myMAC" >&2; return 1; }
}

@test "an old myMAC held open by another program gives way to a new file" {
	ip -n "$NS" link add br0 type bridge
	ip -n "$NS" link set br0 address 02:00:00:00:0e:01
	printf 'old\r\n' >"$WORK/myMAC"

	# The holder opens the old file sharing deletion, as scanners and
	# indexers do, and keeps it open until mymac.exe has ended and the
	# new file has been looked at.
	status=0
	ip netns exec "$NS" sh -c '
		cd "$1"
		"$WINE" "$2" myMAC held release & holder=$!
		i=0
		while [ ! -e held ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
		"$WINE" "$3"; echo "rc=$?"
		od -An -c myMAC | tr -d " \n"; echo
		touch release; wait $holder; echo "holder=$?"
		"$WINESERVER" -k 2>/dev/null; "$WINESERVER" -w' sh "$WORK" \
	    "$HOLD_OPEN_EXE" "$MYMAC_EXE" >"$WORK.stdout" 2>"$WORK.stderr" || status=$?
	cat "$WORK.stdout" "$WORK.stderr"
	[ "$status" -eq 0 ]
	[ "$(cat "$WORK.stdout")" = "$(printf 'rc=0\n020000000e01\\r\\n\nholder=0')" ]
	# Once the holder has let go nothing of the old file is left, under
	# its name or another.
	assert_crlf_file 020000000e01
	rm "$WORK/held" "$WORK/release"
	[ "$(ls -A "$WORK")" = myMAC ]
}

@test "mymac.exe needs no DLL beyond Windows' own" {
	local dlls
	dlls="$("$OBJDUMP" -p "$MYMAC_EXE" | awk '/DLL Name:/ { print tolower($3) }' | sort)"
	echo "$dlls"
	[ -n "$dlls" ]
	local dll
	for dll in $dlls; do
		case "$dll" in
		kernel32.dll|msvcrt.dll|iphlpapi.dll|ws2_32.dll|advapi32.dll|ntdll.dll) ;;
		*) echo "imports $dll" >&2; return 1 ;;
		esac
	done
}
