#!/usr/bin/env bats
# The Windows stand-in hosts of tests/helpers/windows_hosts.bash, checked
# for what the fleet's tests of Windows hosts rely on: over ssh, a
# command reaches cmd.exe as the client sent it, with Windows' line ends,
# variables and exit status; PowerShell fails and is seen; and the
# project's mymac.exe, sent by SFTP and run there, writes the host's own
# addresses. Each assertion is one that a Windows host running Windows'
# OpenSSH server would pass too: statuses and bytes, never Wine's texts.

load ../helpers/windows_hosts

# The hosts, by their namespace's number: the Windows stand-ins, and
# the POSIX hosts of a mixed fleet.
HOSTS="w1:1 w2:2 w3:3"
POSIX="p1:4 p2:5"
# A stand-in whose %TEMP% has room for a working directory and not for
# mymac.exe.
FULL="w4:6:64k"

setup_file() {
	local why host
	why="$(windows_unavailable)"
	[ -n "$why" ] || [ -f "${MYMAC_EXE:-}" ] || why="needs mymac.exe (MinGW-w64)"
	[ -n "$why" ] || [ -x "${MYMAC:-}" ] || why="needs the Linux mymac"
	[ -n "$why" ] || why="$(fleet_unavailable)"
	if [ -n "$why" ]; then
		skip_file "$why"
		return
	fi
	fleet_start
	windows_prefix
	for host in $POSIX; do
		fleet_link "${host#*:}"
		fleet_sshd "${host%:*}" "${host#*:}"
	done
	windows_hosts $HOSTS $FULL
	await_sshds p1 p2
	dd if=/dev/zero of="$WINDOWS_DIR/w4/root/C:/users/root/Temp/filler" bs=4k 2>/dev/null || true
	# A release of a Linux and a Windows build, as dist makes them.
	local stage="$T/stage" version=1.0.0
	mkdir -p "$stage/mymac-$version-windows-x86_64" "$T/release/mymac-$version-linux-x86_64"
	cp "$MYMAC_EXE" "$stage/mymac-$version-windows-x86_64/mymac.exe"
	cp "$MYMAC" "$T/release/mymac-$version-linux-x86_64/mymac"
	(cd "$stage" && /usr/bin/python3 -m zipfile -c "$T/release/mymac-$version-windows-x86_64.zip" \
	    "mymac-$version-windows-x86_64")
}

teardown_file() {
	windows_teardown
}

setup() {
	skip_if_file_skipped
	WORK="$BATS_TEST_TMPDIR/work"
}

# Ends what a test left watching the hosts' drives, had it failed before
# it ended them itself.
teardown() {
	local pid
	for pid in $(cat "$BATS_TEST_TMPDIR/watchers" 2>/dev/null); do
		kill "$pid" 2>/dev/null || true
	done
}

# assert_bytes FILE FORMAT: fails unless FILE holds exactly what printf
# makes of FORMAT.
assert_bytes() {
	local want got
	want="$(printf "$2" | od -An -c)"
	got="$(od -An -c "$1")"
	if [ "$want" != "$got" ]; then
		echo "$1 holds:$got" >&2
		echo "expected:$want" >&2
		return 1
	fi
}

# The names of the hosts.
names() {
	local host
	for host in $HOSTS; do
		echo "${host%:*}"
	done
}

# The line that command $2 prints on host $1, without its CR LF.
windows_echo() {
	windows_ssh "$1" "$2" </dev/null | tr -d '\r'
}

@test "a command reaches cmd as the client sent it, on every host" {
	# Each command, then what it prints (a format for printf). Wine's own "wine cmd.exe /c
	# COMMAND" quotes COMMAND again, and prints \"a b\" for the first.
	local cases=(
		'echo "a b"'		'"a b"\r\n'
		'echo a  b'		'a  b\r\n'
		'echo "x & y"'		'"x & y"\r\n'
		'echo a^&b'		'a&b\r\n'
		'echo a& echo b'	'a\r\nb\r\n'
		'echo "%NO_SUCH_MMWIN%"'	'"%%NO_SUCH_MMWIN%%"\r\n'
	)
	local name i
	for name in $(names); do
		for ((i = 0; i < ${#cases[@]}; i += 2)); do
			windows_run "$name" "${cases[i]}"
			[ "$status" -eq 0 ]
			[ ! -s "$WORK.stderr" ]
			assert_bytes "$WORK.stdout" "${cases[i + 1]}"
		done
	done
}

@test "a command's non-ASCII characters reach cmd as the client sent them" {
	# cmd writes them in a code page that is not Windows' (docs/testing.md),
	# so the name that SFTP gives, in UTF-8, tells.
	local name
	for name in $(names); do
		windows_run "$name" 'mkdir "%TEMP%\mmwin-é ü €"'
		[ "$status" -eq 0 ]
		windows_sftp "$name" <<-BATCH
			ls "$(windows_sftp_path "$(windows_echo "$name" 'echo %TEMP%')")/mmwin-é ü €"
		BATCH
	done
}

@test "standard input reaches the command's programs" {
	local name
	for name in $(names); do
		status=0
		printf 'b\r\na\r\n' | windows_ssh "$name" 'find "a"' >"$WORK.stdout" ||
		    status=$?
		[ "$status" -eq 0 ]
		assert_bytes "$WORK.stdout" 'a\r\n'
	done
}

@test "%TEMP% expands to a directory, and a session starts in the user's profile" {
	local name temp profile
	for name in $(names); do
		temp="$(windows_echo "$name" 'echo %TEMP%')"
		[[ "$temp" =~ ^[A-Z]:\\[^%]+$ ]]
		[ "$(windows_echo "$name" 'cd /d "%TEMP%" && cd')" = "$temp" ]
		profile="$(windows_echo "$name" 'echo %USERPROFILE%')"
		[[ "$profile" =~ ^[A-Z]:\\[^%]+$ ]]
		[ "$(windows_echo "$name" cd)" = "$profile" ]
		# SFTP starts there too, at the path Windows' server gives it.
		echo pwd | windows_sftp "$name" >"$WORK.sftp"
		grep -qxF "Remote working directory: $(windows_sftp_path "$profile")" \
		    "$WORK.sftp"
	done
}

@test "every line of output ends in CR LF, on standard output and standard error" {
	windows_run w1 'echo one& echo.& echo two'
	[ "$status" -eq 0 ]
	assert_bytes "$WORK.stdout" 'one\r\n\r\ntwo\r\n'
	[ ! -s "$WORK.stderr" ]

	windows_run w2 'echo one>&2& echo two>&2'
	[ "$status" -eq 0 ]
	[ ! -s "$WORK.stdout" ]
	assert_bytes "$WORK.stderr" 'one\r\ntwo\r\n'

	# And in a file that cmd writes, which type returns as it is.
	windows_run w3 'cd /d "%TEMP%" && echo one>lines.txt&& echo two>>lines.txt&& type lines.txt'
	[ "$status" -eq 0 ]
	assert_bytes "$WORK.stdout" 'one\r\ntwo\r\n'
}

@test "PowerShell fails loudly on every host, and each run is recorded" {
	# The host, the command, and the part of the command line that the
	# record must hold.
	local cases=(
		w1 'powershell -Command exit 11'	'-Command exit 11'
		w2 'powershell.exe -NoProfile -NonInteractive -EncodedCommand ZQB4AGkAdAAgADEAMwA='	'-EncodedCommand ZQB4AGkAdAAgADEAMwA='
		w3 '%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe -Command exit 12'	'-Command exit 12'
		w1 'pwsh -Command exit 14'	'-Command exit 14'
		w2 'echo x>nul& powershell -Command exit 15'	'-Command exit 15'
	)
	local i name runs
	for name in $(names); do
		[ -z "$(windows_powershell_runs "$name")" ]
	done
	for ((i = 0; i < ${#cases[@]}; i += 3)); do
		name="${cases[i]}"
		runs="$(windows_powershell_runs "$name" | wc -l)"
		windows_run "$name" "${cases[i + 1]}"
		[ "$status" -ne 0 ]
		grep -qF "$WINDOWS_POWERSHELL_MESSAGE" "$WORK.stderr"
		[ "$(windows_powershell_runs "$name" | wc -l)" -eq $((runs + 1)) ]
		windows_powershell_runs "$name" | grep -qF -- "${cases[i + 2]}"
	done
	# Each host records its own runs alone.
	[ "$(windows_powershell_runs w1 | wc -l)" -eq 2 ]
	[ "$(windows_powershell_runs w2 | wc -l)" -eq 2 ]
	[ "$(windows_powershell_runs w3 | wc -l)" -eq 1 ]
}

@test "mymac.exe sent by SFTP into %TEMP% writes the host's addresses, which type and an SFTP get return byte for byte" {
	# Each host, and the directory under %TEMP% that mymac.exe goes to.
	local cases=(
		w1 'mymac'
		w2 'mymac run'
		w3 'mymac & co (1)'
	)
	local i name dir remote line lines=
	for ((i = 0; i < ${#cases[@]}; i += 2)); do
		name="${cases[i]}"
		dir="$(windows_echo "$name" 'echo %TEMP%')\\${cases[i + 1]}"
		remote="$(windows_sftp_path "$dir")"
		windows_run "$name" "mkdir \"$dir\""
		[ "$status" -eq 0 ]
		windows_sftp "$name" <<-BATCH
			put "$MYMAC_EXE" "$remote/mymac.exe"
		BATCH

		windows_run "$name" "cd /d \"$dir\" && mymac.exe"
		[ "$status" -eq 0 ]
		[ ! -s "$WORK.stdout" ]
		[ ! -s "$WORK.stderr" ]
		windows_run "$name" "type \"$dir\\myMAC\""
		[ "$status" -eq 0 ]
		assert_windows_mymac "$name" "$WORK.stdout"
		rm -f "$WORK.myMAC"
		windows_sftp "$name" <<-BATCH
			get "$remote/myMAC" "$WORK.myMAC"
		BATCH
		assert_windows_mymac "$name" "$WORK.myMAC"

		# The line is the namespace's: its three addresses, each
		# host's its own.
		local ii
		ii="$(printf %02x "${name#w}")"
		line="$(windows_line "$name")"
		[ "${#line}" -eq 36 ]
		[[ "$line" == *02000000${ii}01* ]]
		[[ "$line" == *02000001${ii}01* ]]
		[[ "$line" == *02000001${ii}02* ]]
		[[ "$lines" != *"$line"* ]]
		lines="$lines $line"
	done
}

@test "the exit status of a command that fails reaches the client" {
	# Each command, and its status: a number, or "failed" where Windows
	# gives one above 255, which is not the same under Wine.
	local cases=(
		'exit /b 3'			3
		'exit 4'			4
		'cmd /c exit /b 5'		5
		'echo x>nul& exit /b 6'		6
		'exit /b 0'			0
		'echo ok'			0
		'no-such-program-mmwin'		failed
		'type no-such-file-mmwin'	failed
	)
	local i
	for ((i = 0; i < ${#cases[@]}; i += 2)); do
		windows_run w1 "${cases[i]}"
		if [ "${cases[i + 1]}" = failed ]; then
			[ "$status" -ne 0 ] && [ "$status" -ne 255 ]
		else
			[ "$status" -eq "${cases[i + 1]}" ]
		fi
	done

	# And mymac's own: a directory named myMAC is in its way.
	local dir
	dir="$(windows_echo w2 'echo %TEMP%')\\mymac-fails"
	windows_run w2 "mkdir \"$dir\\myMAC\""
	[ "$status" -eq 0 ]
	windows_sftp w2 <<-BATCH
		put "$MYMAC_EXE" "$(windows_sftp_path "$dir")/mymac.exe"
	BATCH
	windows_run w2 "cd /d \"$dir\" && mymac.exe"
	[ "$status" -eq 1 ]
	windows_run w2 "cd /d \"$dir\\myMAC\""
	[ "$status" -eq 0 ]
}

@test "each host's drive is its own" {
	windows_run w1 'echo w1>"%TEMP%\mmwin-only-w1.txt"'
	[ "$status" -eq 0 ]
	windows_run w1 'type "%TEMP%\mmwin-only-w1.txt"'
	[ "$status" -eq 0 ]
	assert_bytes "$WORK.stdout" 'w1\r\n'
	local name
	for name in w2 w3; do
		windows_run "$name" 'type "%TEMP%\mmwin-only-w1.txt"'
		[ "$status" -ne 0 ]
		[ ! -s "$WORK.stdout" ]
	done
}

# mixed_inventory DIR HOST[:VARS]...: an inventory of the hosts named,
# the Windows ones reached as Windows OpenSSH's are, with the cmd shell,
# each with the variables VARS as the INI format writes them, and the
# test's release for all.
mixed_inventory() {
	local dir="$1" host name
	shift
	mkdir -p "$dir/group_vars"
	for host in "$@"; do
		name="${host%%:*}"
		printf '%s ansible_host=%s %s %s\n' "$name" "$(cat "$T/$name.ip")" \
		    "$([[ "$name" == w* && "$host" != *ansible_shell_type=* ]] &&
		        echo ansible_shell_type=cmd)" \
		    "$([ "$host" = "$name" ] || echo "${host#*:}")"
	done >"$dir/hosts"
	cat >"$dir/group_vars/all.yml" <<-VARS
		ansible_user: root
		ansible_ssh_private_key_file: $T/client
		ansible_ssh_common_args: >-
		  -o UserKnownHostsFile=$T/known_hosts -o StrictHostKeyChecking=yes
		mymac_release_dir: $T/release
	VARS
}

# Keeps the record of each Windows host's runs of PowerShell, for
# powershell_unchanged.
powershell_before() {
	local name
	for name in $(names) "$@"; do
		windows_powershell_runs "$name" >"$T/powershell-$name"
	done
}

# Fails unless no Windows host has run PowerShell since powershell_before.
powershell_unchanged() {
	local name
	for name in $(names) "$@"; do
		windows_powershell_runs "$name" | diff -u "$T/powershell-$name" -
	done
}

# Fails unless no working directory of a run is left in host $1's %TEMP%,
# or a directory in it.
no_work_left() {
	local left
	left="$(find "$WINDOWS_DIR/$1/root/C:/users/root/Temp" -type d -name 'mymac.??????????' -print)"
	[ -z "$left" ] || { echo "left on $1: $left" >&2; return 1; }
}

@test "a fleet of Windows and POSIX hosts makes one table: each Windows host ok with its own addresses, through cmd alone" {
	local dir="$T/mixed" name
	mixed_inventory "$T/mixed-hosts" w1 w2 w3 p1 p2
	# w2's working directory goes where mymac_remote_tmp says, a path
	# with spaces.
	windows_run w2 'mkdir "%TEMP%\remote tmp of w2"'
	[ "$status" -eq 0 ]
	mkdir -p "$T/mixed-hosts/host_vars"
	printf '%s\n' "mymac_remote_tmp: '$(windows_echo w2 'echo %TEMP%')\remote tmp of w2'" \
	    >"$T/mixed-hosts/host_vars/w2.yml"
	# What comes and goes there while the play runs.
	(while :; do
		ls "$WINDOWS_DIR/w2/root/C:/users/root/Temp/remote tmp of w2"
		sleep 0.02
	done) >"$T/seen-w2" 2>/dev/null 3>&- &
	local watcher=$!
	echo "$watcher" >>"$BATS_TEST_TMPDIR/watchers"
	powershell_before w4
	status=0
	(play "$T/mixed.log" -i "$T/mixed-hosts" -e mymac_collect_dir="$dir") || status=$?
	[ "$status" -eq 0 ] || { cat "$T/mixed.log" >&2; return 1; }
	for name in $(names); do
		[ "$(row "$dir" "$name" | cut -f2,3)" = "$(printf 'ok\t%s' "$(windows_line "$name")")" ]
		assert_windows_mymac "$name" "$dir/$name/myMAC"
		no_work_left "$name"
	done
	kill "$watcher"
	wait "$watcher" || true
	grep -q '^mymac\.' "$T/seen-w2" || { echo "w2 worked elsewhere" >&2; return 1; }
	# No command of the run went through PowerShell.
	powershell_unchanged w4
	local host
	for host in $POSIX; do
		[ "$(row "$dir" "${host%:*}" | cut -f2,3)" = \
		    "$(printf 'ok\t%s' "$(NS="$FLEET-${host#*:}" kernel_line)")" ]
	done
	# One history for the five, each host's first row.
	[ "$(cut -d, -f2,3 "$dir/history.csv" | sort)" = "$(printf '%s\n' host,status p1,ok p2,ok w1,ok w2,ok w3,ok | sort)" ]
	# The table's and the history's line ends are the controller's.
	! grep -q $'\r' "$dir/inventory.csv" "$dir/history.csv"
}

# Fails unless the run's log $1 has a fatal line for host $2 that says
# $3 (an extended regular expression), and the host's row in directory
# $4 is status $5 with no addresses.
failed_with() {
	grep -qE "^fatal: \[$2\]: FAILED! .*$3" "$1" ||
	    { grep -F "[$2]" "$1" >&2; return 1; }
	[ "$(row "$4" "$2" | cut -f2,3)" = "$(printf '%s\t' "$5")" ] ||
	    { echo "$2: $(row "$4" "$2")" >&2; return 1; }
}

@test "a Windows host whose mymac.exe cannot run, whose myMAC is a directory or whose %TEMP% is full fails with the host's reason, and no working directory stays" {
	local dir="$T/failing" name temp
	printf 'not a program\r\n' >"$T/not-an-exe"
	mixed_inventory "$T/failing-hosts" "w1:mymac_binary=$T/not-an-exe" w2 w4
	powershell_before w4
	# On w2, a directory planted at myMAC in each new working directory,
	# before mymac.exe can start there.
	temp="$WINDOWS_DIR/w2/root/C:/users/root/Temp"
	# Once each, or it would plant one again as the directory is removed.
	(planted=" "
	while :; do
		for name in "$temp"/mymac.*; do
			[ -d "$name" ] && [[ "$planted" != *" $name "* ]] || continue
			mkdir "$name/myMAC" 2>/dev/null || true
			planted+="$name "
		done
		sleep 0.02
	done) 3>&- &
	local planter=$!
	echo "$planter" >>"$BATS_TEST_TMPDIR/watchers"
	status=0
	(play "$T/failing.log" -i "$T/failing-hosts" -e mymac_collect_dir="$dir") || status=$?
	kill "$planter"
	wait "$planter" || true
	[ "$status" -eq 2 ] || { cat "$T/failing.log" >&2; return 1; }
	# Whatever the host said, each is a failure with a reason of its own.
	failed_with "$T/failing.log" w1 '"msg": "[^"]+"' "$dir" failed
	failed_with "$T/failing.log" w2 'mymac: cannot remove myMAC: Is a directory' "$dir" failed
	failed_with "$T/failing.log" w4 'cannot send mymac.exe: ' "$dir" failed
	for name in w1 w2 w4; do
		no_work_left "$name"
		[ ! -e "$dir/$name" ]
	done
	powershell_unchanged w4
}

@test "Windows hosts that the collection cannot reach as it can reach these are unsupported, saying what to set" {
	local dir="$T/unsupported" name
	mkdir -p "$T/linux-only"
	cp -a "$T/release/mymac-1.0.0-linux-x86_64" "$T/linux-only/"
	mixed_inventory "$T/unsupported-hosts" w1:ansible_shell_type=powershell \
	    "w2:ansible_connection=winrm ansible_shell_type=powershell" "w3:mymac_release_dir=$T/linux-only"
	powershell_before w4
	status=0
	(play "$T/unsupported.log" -i "$T/unsupported-hosts" -e mymac_collect_dir="$dir") || status=$?
	[ "$status" -eq 2 ] || { cat "$T/unsupported.log" >&2; return 1; }
	failed_with "$T/unsupported.log" w1 'set ansible_connection=ssh and ansible_shell_type=cmd for this host, whose connection is ssh and shell powershell' "$dir" unsupported
	failed_with "$T/unsupported.log" w2 'set ansible_connection=ssh and ansible_shell_type=cmd for this host, whose connection is winrm and shell powershell' "$dir" unsupported
	failed_with "$T/unsupported.log" w3 "no mymac in $T/linux-only for \\\\\"Windows AMD64\\\\\"" "$dir" unsupported
	powershell_unchanged w4
	for name in $(names); do
		no_work_left "$name"
	done
}
