# Helpers for tests of Windows hosts reached over SSH, as Ansible's ssh
# connection reaches them with ansible_shell_type=cmd: stand-ins made of
# the fleet's hosts (tests/helpers/fleet_hosts.bash), each a network
# namespace with an sshd on a veth link to the controller, whose every
# command runs in cmd.exe under Wine as Windows' OpenSSH server runs it.
#
# A stand-in host NAME has, under $WINDOWS_DIR/NAME:
#   prefix/  its Wine prefix, a copy of the file's template
#            (windows_prefix), hard-linked but for the files that are
#            written in place, with a wineserver of its own that runs in
#            the host's namespace for as long as the host does, so that
#            Wine lists that namespace's interfaces;
#   root/    what SFTP sees as "/": root/C: is the prefix's drive C:
#            (prefix/drive_c links to it), so that the Windows path
#            C:\users\root\Temp is /C:/users/root/Temp in SFTP, as
#            Windows' server writes it (windows_sftp_path). root/usr,
#            lib, lib64, dev/null and etc/passwd are there for
#            sftp-server itself;
#   shell    sshd's ForceCommand: a command the client sends arrives in
#            SSH_ORIGINAL_COMMAND, and tests/helpers/cmd_shell.cpp
#            ($CMD_SHELL_EXE) runs "cmd.exe /c " and that command, not
#            quoted again. SFTP, which a ForceCommand takes too, arrives
#            as "internal-sftp" and runs sftp-server chrooted in root/;
#   ns       the name of its namespace.
# powershell.exe, and a pwsh.exe beside cmd.exe, are
# tests/helpers/no_powershell.cpp ($NO_POWERSHELL_EXE): each fails with
# $WINDOWS_POWERSHELL_MESSAGE and records its command line
# (windows_powershell_runs).
#
# What sshd, the link and the controller give it is the fleet's:
# $T/NAME.ip, $T/NAME.key, $T/known_hosts, the client key $T/client, the
# controller's namespace $CTL. docs/testing.md lists where the stand-in
# is not Windows.

load ../helpers/fleet_hosts

# What no_powershell says, and what a test looks for.
WINDOWS_POWERSHELL_MESSAGE="this test host has no PowerShell"

# Where powershell.exe and pwsh.exe are, below drive C:.
WINDOWS_POWERSHELLS="windows/system32/WindowsPowerShell/v1.0/powershell.exe windows/system32/pwsh.exe"

# Prints what the stand-ins need and this machine lacks, if anything.
windows_unavailable() {
	local tool missing=()
	[ -f "${CMD_SHELL_EXE:-}" ] && [ -f "${NO_POWERSHELL_EXE:-}" ] ||
	    missing+=("the programs of tests/helpers/cmd_shell.cpp and no_powershell.cpp (MinGW-w64)")
	[ -x "${WINE:-}" ] && [ -x "${WINESERVER:-}" ] || missing+=(Wine)
	for tool in ssh ssh-keygen sftp /usr/sbin/sshd /usr/lib/openssh/sftp-server \
	    chroot unshare mount od; do
		command -v "$tool" >/dev/null || missing+=("$tool")
	done
	if [ ${#missing[@]} -gt 0 ]; then
		printf 'needs %s' "${missing[0]}"
		for tool in "${missing[@]:1}"; do
			printf ', %s' "$tool"
		done
		echo
	else
		netns_unavailable
	fi
}

# windows_start: names the file's hosts $FLEET as fleet_start does,
# makes the controller and the template prefix, for a setup_file of a
# file with only Windows hosts that windows_unavailable allowed. A file
# with POSIX hosts too calls fleet_start, then windows_prefix.
windows_start() {
	export T="$BATS_FILE_TMPDIR" FLEET="${MYMAC_TEST_PREFIX:-mymac}-windows-$$"
	fleet_controller
	windows_prefix
}

# The template of every host's prefix, made once a file: Wine's first
# start takes 10 to 30 seconds, a hard-linked copy well under one. Wine
# keeps its server's socket under TMPDIR, here $WINDOWS_DIR/tmp, so that
# nothing of it outlives the file's directory.
windows_prefix() {
	export WINDOWS_DIR="$T/mmwin-windows"
	local template="$WINDOWS_DIR/template" name
	mkdir -p "$WINDOWS_DIR/tmp" "$WINDOWS_DIR/home"
	# Wine links the user's folders (Documents and the rest) to $HOME:
	# a scratch home that is then put right.
	env HOME="$WINDOWS_DIR/home" WINEPREFIX="$template" \
	    TMPDIR="$WINDOWS_DIR/tmp" WINEDEBUG=-all LC_ALL=C.UTF-8 \
	    "$WINE" wineboot --init >"$WINDOWS_DIR/wineboot.log" 2>&1 ||
	    { cat "$WINDOWS_DIR/wineboot.log" >&2; return 1; }
	env WINEPREFIX="$template" TMPDIR="$WINDOWS_DIR/tmp" "$WINESERVER" -w
	[ -f "$template/drive_c/windows/system32/cmd.exe" ] ||
	    { echo "wineboot made no prefix in $template" >&2; return 1; }
	# Windows has folders there, which each host must have for itself.
	for name in "$template"/drive_c/users/*/*; do
		[ ! -L "$name" ] || { rm "$name" && mkdir "$name"; }
	done
	for name in $WINDOWS_POWERSHELLS; do
		cp "$NO_POWERSHELL_EXE" "$template/drive_c/$name"
	done
	# Debian's Wine names in the prefix the temporary directory its
	# server made: each host's server makes one of its own.
	rm -f "$template/wineserver"
}

# windows_hosts NAME:I[:SIZE]...: the Windows stand-in NAME in the
# fleet's namespace $FLEET-I, for each one given, booted together; with
# SIZE, its %TEMP% is a file system of that size (tmpfs's size=) of its
# own. Each is
# fleet_link I (the interface "uplink", 02:00:00:00:II:01, at
# 192.0.2.(4I-2)) and a veth pair lan0 and lan1 (02:00:00:01:II:01 and
# 02:00:00:01:II:02), so that its line holds several addresses; then its
# prefix, its wineserver and Wine's services started in the namespace,
# and its sshd.
windows_hosts() {
	local host name i pids=() names=() failed=
	for host in "$@"; do
		name="${host%%:*}" i="${host#*:}"
		i="${i%%:*}"
		fleet_link "$i"
		ip -n "$FLEET-$i" link add lan0 type veth peer name lan1
		ip -n "$FLEET-$i" link set lan0 address "02:00:00:01:$(printf %02x "$i"):01"
		ip -n "$FLEET-$i" link set lan1 address "02:00:00:01:$(printf %02x "$i"):02"
		ip -n "$FLEET-$i" link set lan0 up
		ip -n "$FLEET-$i" link set lan1 up
		mkdir -p "$WINDOWS_DIR/$name"
		windows_boot "$name" "$i" "$(echo "$host" | cut -s -d: -f3)" \
		    >"$WINDOWS_DIR/$name/boot.log" 2>&1 &
		pids+=("$!") names+=("$name")
	done
	for i in "${!pids[@]}"; do
		wait "${pids[$i]}" && continue
		echo "the Windows stand-in ${names[$i]} did not boot:" >&2
		cat "$WINDOWS_DIR/${names[$i]}/boot.log" >&2
		failed=yes
	done
	[ -z "$failed" ] && await_sshds "${names[@]}"
}

# windows_boot NAME I [SIZE]: the host's prefix, its wineserver and
# services in the namespace, its session command and its sshd
# (windows_hosts).
windows_boot() {
	local name="$1" dir="$WINDOWS_DIR/$1"
	local template="$WINDOWS_DIR/template"
	echo "$FLEET-$2" >"$dir/ns"
	# Hard links, but for what Wine and programs write in place, which
	# would change it for every host: wineserver rewrites a registry
	# file that has other links in place, programs keep their data
	# under users\ and ProgramData\, and Windows' profile functions
	# rewrite the .ini files.
	cp -al "$template" "$dir/prefix"
	rm -r "$dir/prefix/drive_c/users" "$dir/prefix/drive_c/ProgramData"
	cp -a "$template/drive_c/users" "$template/drive_c/ProgramData" \
	    "$dir/prefix/drive_c/"
	cp --remove-destination "$template"/*.reg "$dir/prefix/"
	cp --remove-destination "$template"/drive_c/windows/*.ini \
	    "$dir/prefix/drive_c/windows/"
	mkdir -p "$dir/root/usr" "$dir/root/dev" "$dir/root/etc"
	: >"$dir/root/dev/null"
	echo 'root:x:0:0:root:/C:/users/root:/bin/sh' >"$dir/root/etc/passwd"
	echo 'root:x:0:' >"$dir/root/etc/group"
	mv "$dir/prefix/drive_c" "$dir/root/C:"
	ln -s ../root/C: "$dir/prefix/drive_c"
	ln -s usr/lib "$dir/root/lib"
	ln -s usr/lib64 "$dir/root/lib64"
	# Mounted before the host's namespaces are entered, each of which
	# (Wine's server, sshd, SFTP's chroot) has a mount table of its own,
	# copied from this one.
	if [ -n "${3:-}" ]; then
		mount -t tmpfs -o "size=$3" "mmwin-temp-$$" "$dir/root/C:/users/root/Temp"
	fi
	# The server is persistent: Wine's services then stay up between
	# sessions, and each command starts in a fraction of a second.
	# Neither keeps bats's descriptor 3, which bats waits on.
	windows_wine "$name" "$WINESERVER" -p 3>&-
	windows_wine "$name" "$WINE" cmd.exe /c exit 0 3>&- ||
	    { echo "Wine does not start in $FLEET-$2"; return 1; }
	cat >"$dir/shell" <<-SCRIPT
		#!/bin/sh
		# The Windows stand-in $name's session command (sshd's ForceCommand).
		export WINEPREFIX=$(printf %q "$dir/prefix")
		export TMPDIR=$(printf %q "$WINDOWS_DIR/tmp") WINEDEBUG=-all
		# Wine reads the command as UTF-8, as Windows' server does.
		export LC_ALL=C.UTF-8
		if [ "\${SSH_ORIGINAL_COMMAND-}" = internal-sftp ]; then
			# sftp-server in a mount namespace of its own, where /usr
			# (read-only) and /dev/null are lent to the chroot that
			# shows drive C: as /C:.
			exec unshare --mount /bin/sh -c '
			    mount --bind -o ro /usr "\$1/usr" &&
			    mount --bind /dev/null "\$1/dev/null" &&
			    exec chroot "\$1" /usr/lib/openssh/sftp-server -d /C:/users/root
			' sh $(printf %q "$dir/root")
		fi
		exec $(printf %q "$WINE") $(printf %q "$CMD_SHELL_EXE")
	SCRIPT
	chmod 755 "$dir/shell"
	fleet_sshd "$name" "$2" "ForceCommand $(printf %q "$dir/shell")"
}

# windows_wine NAME PROGRAM ARG...: runs PROGRAM in host NAME's namespace
# with the host's Wine prefix.
windows_wine() {
	local dir="$WINDOWS_DIR/$1"
	shift
	ip netns exec "$(cat "$dir/ns")" env WINEPREFIX="$dir/prefix" \
	    TMPDIR="$WINDOWS_DIR/tmp" WINEDEBUG=-all LC_ALL=C.UTF-8 "$@"
}

# The ssh options that reach the hosts from the controller, one a line:
# the test's key and known_hosts, and no one's configuration. The host
# is root@ and its address, in $T/NAME.ip. Each host's sessions share
# one connection, as Ansible's do, which saves a handshake of some
# 0.3 s a command; fleet_teardown ends the connections with the
# controller's namespace.
windows_ssh_options() {
	printf '%s\n' -F /dev/null -i "$T/client" -o BatchMode=yes \
	    -o "UserKnownHostsFile=$T/known_hosts" -o StrictHostKeyChecking=yes \
	    -o ControlMaster=auto -o "ControlPath=$T/mmwin-ssh-%C" \
	    -o ControlPersist=300
}

# windows_ssh NAME COMMAND: runs COMMAND on host NAME from the
# controller, as ssh sends it, with the standard streams and the status
# ssh gives.
windows_ssh() {
	local options
	mapfile -t options < <(windows_ssh_options)
	ip netns exec "$CTL" ssh "${options[@]}" "root@$(cat "$T/$1.ip")" "$2"
}

# windows_sftp NAME: runs the SFTP batch on standard input on host NAME
# (sftp -b -), which fails at the first command that fails.
windows_sftp() {
	local options
	mapfile -t options < <(windows_ssh_options)
	ip netns exec "$CTL" sftp "${options[@]}" -b - "root@$(cat "$T/$1.ip")"
}

# The SFTP path of the Windows path $1 (C:\a\b is /C:/a/b), as Windows'
# server takes it.
windows_sftp_path() {
	local path="${1//\\//}"
	echo "/$path"
}

# windows_run NAME COMMAND: windows_ssh with the output in $WORK.stdout
# and $WORK.stderr, the status in $status.
windows_run() {
	status=0
	windows_ssh "$1" "$2" </dev/null >"$WORK.stdout" 2>"$WORK.stderr" ||
	    status=$?
}

# The line mymac writes on host NAME, without its CR LF: the kernel's
# view of the host's namespace.
windows_line() {
	local NS
	NS="$(cat "$WINDOWS_DIR/$1/ns")"
	kernel_line
}

# assert_windows_mymac NAME FILE: fails unless FILE holds host NAME's
# line and CR LF, byte for byte.
assert_windows_mymac() {
	local want got
	want="$(printf '%s\r\n' "$(windows_line "$1")" | od -An -tx1)"
	got="$(od -An -tx1 "$2")"
	if [ "$want" != "$got" ]; then
		od -c "$2" >&2
		echo "expected: $(windows_line "$1") CR LF" >&2
		return 1
	fi
}

# Prints the command line of each run of PowerShell on host NAME, one a
# line, in the order of the runs of each of its programs.
windows_powershell_runs() {
	local name
	for name in $WINDOWS_POWERSHELLS; do
		cat "$WINDOWS_DIR/$1/root/C:/$name.runs" 2>/dev/null || true
	done
}

# Ends each host's wineserver (which ends its Wine processes), then
# everything else in the fleet's namespaces, which fleet_teardown
# removes.
windows_teardown() {
	local dir
	for dir in "${WINDOWS_DIR:-/nonexistent}"/*/; do
		[ -f "$dir/ns" ] || continue
		windows_wine "$(basename "$dir")" "$WINESERVER" -k 2>/dev/null || true
	done
	fleet_teardown
	for dir in "${WINDOWS_DIR:-/nonexistent}"/*/root/C:/users/root/Temp; do
		! mountpoint -q "$dir" || umount "$dir"
	done
}
