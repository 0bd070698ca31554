#!/usr/bin/env bats
# The release's MSI, $DIST/mymac-$VERSION-windows-x86_64.msi: its tables
# read with msiinfo, and the package installed, upgraded and removed by
# Wine's msiexec in a prefix of this file's own. An older version of the
# same package, made here from the same files by
# cmake/release/make-msi.cmake ($WIXL, $MSI_PYTHON), serves the upgrade;
# packages made here from other inputs, the package's identity.
# mymac.exe runs in a network namespace of known interfaces, as in
# tests/suites/windows.bats.

load ../helpers/netns

UPGRADE_CODE='{B9E3B6A6-04CE-4C11-B7B4-DD69FD5F7B7D}'
OLD_VERSION=0.9.0
ENVIRONMENT_KEY='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

setup_file() {
	MSI="$DIST/mymac-$VERSION-windows-x86_64.msi"
	local missing= tool
	[ -f "$MSI" ] || missing="the release's MSI (the dist test made none)"
	for tool in msiinfo msiextract; do
		command -v "$tool" >/dev/null || missing="${missing:+$missing, }$tool"
	done
	[ -x "${WIXL:-}" ] && [ -x "${MSI_PYTHON:-}" ] ||
	    missing="${missing:+$missing, }wixl and libmsi's Python bindings"
	[ -x "${WINE:-}" ] && [ -x "${WINESERVER:-}" ] || missing="${missing:+$missing, }Wine"
	local why="${missing:+needs $missing}"
	[ -n "$why" ] || why="$(netns_unavailable)"
	if [ -n "$why" ]; then
		skip_file "$why"
		return
	fi
	export MSI

	# What the .zip holds, which the MSI must install as it is.
	export ZIP_FILES="$BATS_FILE_TMPDIR/zip"
	mkdir "$ZIP_FILES"
	(cd "$ZIP_FILES" && cmake -E tar xf "$DIST/mymac-$VERSION-windows-x86_64.zip")

	# The same files as an older version.
	MSIS="$BATS_FILE_TMPDIR" make_msi old $OLD_VERSION
	export OLD_MSI="$BATS_FILE_TMPDIR/old.msi"

	export WINEPREFIX="$BATS_FILE_TMPDIR/wine" WINEDEBUG=-all
	"$WINE" wineboot --init >/dev/null 2>&1
	PATH_BEFORE="$(path_entries)"
	[ -n "$PATH_BEFORE" ]
	export PATH_BEFORE
	stop_wine
}

setup() {
	skip_if_file_skipped
	INSTALLED="$WINEPREFIX/drive_c/Program Files/mymac"
	make_host
	# One server for the commands outside the namespace, which then
	# start in a second rather than in several.
	"$WINESERVER" -p
}

teardown() {
	stop_wine
	remove_host
}

# Ends Wine's server and every program of the prefix; the registry is
# saved.
stop_wine() {
	"$WINESERVER" -k 2>/dev/null || true
	"$WINESERVER" -w
}

# Makes the package $MSIS/$1.msi of version $2 from the .zip's files, with
# make-msi.cmake's options $3... ($MSIS is the test's folder unless
# given). Files in $MSIS/$1/stage, or scripts in $MSIS/$1/release, put
# there beforehand are taken instead of the .zip's or the source's.
make_msi() {
	local dir="${MSIS:-$BATS_TEST_TMPDIR}/$1" version="$2"
	shift 2
	mkdir -p "$dir"
	[ -d "$dir/stage" ] || cp -r "$ZIP_FILES" "$dir/stage"
	local scripts="$dir/release"
	[ -d "$scripts" ] || scripts="$SOURCE/cmake/release"
	cmake -DSTAGE="$dir/stage" -DOUT="$dir.msi" -DWORK="$dir/work" \
	    -DVERSION="$version" -DEPOCH=1000000000 -DWIXL="$WIXL" \
	    -DPYTHON="$MSI_PYTHON" "$@" -P "$scripts/make-msi.cmake"
}

# Prints the package code of package $1.
package_code() {
	msiinfo suminfo "$1" | tr -d '\r' | sed -n 's/^Revision number (UUID): //p'
}

# Prints msiinfo's export of table $2 of package $1, without its three
# header lines, in LF.
table() {
	msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4
}

# Prints the property $2 of package $1.
property() {
	table "$1" Property | awk -F '\t' -v p="$2" '$1 == p { print $2 }'
}

# Prints the value $2 of registry key $1 as Wine's reg shows it, or
# nothing when there is none.
reg_value() {
	"$WINE" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
	    sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}

# Fails unless the registry has key $1. (bats does not fail a test on
# "! command" alone: each such line ends in "|| return 1".)
reg_has_key() {
	"$WINE" reg query "$1" >/dev/null 2>&1
}

# Prints the entries of the system's PATH, one a line. Wine's msiexec
# leaves the separator of an entry it removes: empty entries are left
# out.
path_entries() {
	reg_value "$ENVIRONMENT_KEY" PATH | tr ';' '\n' | grep -v '^$'
}

# Prints the Windows path of file $1, on Wine's drive Z:, which is /.
windows_path() {
	printf 'Z:%s' "${1//\//\\}"
}

# Runs Wine's msiexec with the arguments given, silently, and sets
# $status: Windows Installer's code, of which Wine passes on the low
# byte.
msiexec() {
	status=0
	"$WINE" msiexec "$@" /qn >/dev/null 2>&1 || status=$?
}

# Runs the command line $@ in a new cmd inside the namespace, in $WORK,
# as tests/suites/windows.bats runs mymac.exe: Wine's server and
# services start in the namespace and end with the run.
run_cmd() {
	stop_wine
	status=0
	ip netns exec "$NS" sh -c '
		cd "$1" && shift
		"$WINE" cmd /c "$@"; rc=$?
		"$WINESERVER" -k 2>/dev/null; "$WINESERVER" -w
		exit $rc' sh "$WORK" "$@" \
	    >"$WORK.stdout" 2>"$WORK.stderr" || status=$?
	"$WINESERVER" -p
}

# Fails unless the installed files are those of the .zip.
assert_installed() {
	diff -r "$ZIP_FILES" "$INSTALLED"
}

# Fails unless nothing of either version is left: no folder, no product
# under either code, no key of the PATH entry, PATH as it was before.
assert_removed() {
	[ ! -e "$INSTALLED" ] || { find "$INSTALLED" >&2; return 1; }
	local code
	for code in "$(property "$MSI" ProductCode)" "$(property "$OLD_MSI" ProductCode)"; do
		! reg_has_key "$UNINSTALL_KEY\\$code" || return 1
	done
	! reg_has_key 'HKLM\Software\mymac' || return 1
	[ "$(path_entries)" = "$PATH_BEFORE" ]
}

# Fails unless the system's PATH is the one before with the install
# folder once at its end.
assert_path_added() {
	[ "$(path_entries)" = "$(printf '%s\n' "$PATH_BEFORE" 'C:\Program Files\mymac\')" ]
}

# Fails unless myMAC in $WORK holds exactly $1 and CR LF.
assert_crlf_file() {
	[ "$(od -An -tx1 "$WORK/myMAC")" = "$(printf '%s\r\n' "$1" | od -An -tx1)" ] ||
	    { od -c "$WORK/myMAC" >&2; return 1; }
}

@test "the MSI is per machine, of one upgrade code for every version and a product code per package, and holds the .zip's files" {
	local msi
	for msi in "$MSI" "$OLD_MSI"; do
		[ "$(property "$msi" UpgradeCode)" = "$UPGRADE_CODE" ]
		[ "$(property "$msi" ALLUSERS)" = 1 ]
		[ "$(property "$msi" ADDTOPATH)" = 1 ]
		[ "$(property "$msi" Manufacturer)" = "mymac developers" ]
		# 64-bit, per machine (no per-user bit in the word count).
		msiinfo suminfo "$msi" | tr -d '\r' | grep -qx 'Template: x64;1033'
	done
	[ "$(property "$MSI" ProductVersion)" = "$VERSION" ]
	[ "$(property "$OLD_MSI" ProductVersion)" = "$OLD_VERSION" ]
	[[ "$(property "$MSI" ProductCode)" =~ ^\{[0-9A-F-]{36}\}$ ]]
	[ "$(property "$MSI" ProductCode)" != "$(property "$OLD_MSI" ProductCode)" ]
	# The package codes differ too: Windows Installer takes two packages
	# of one code for the same.
	[[ "$(package_code "$MSI")" =~ ^\{[0-9A-F-]{36}\}$ ]]
	[ "$(package_code "$MSI")" != "$(package_code "$OLD_MSI")" ]

	# An older version, or another package of this one, is replaced
	# (768: both ends of the range included); a newer one refuses this
	# one.
	[ "$(table "$MSI" Upgrade | LC_ALL=C sort)" = "$(printf '%s\t%s\t%s\t\t%s\t\t%s\n' \
	    "$UPGRADE_CODE" 0.0.0 "$VERSION" 768 OLDERVERSIONBEINGUPGRADED \
	    "$UPGRADE_CODE" "$VERSION" "" 2 NEWERVERSIONDETECTED | LC_ALL=C sort)" ]
	table "$MSI" LaunchCondition | grep -q '^NOT NEWERVERSIONDETECTED	'
	table "$MSI" InstallExecuteSequence | grep -q '^RemoveExistingProducts	'

	# The PATH entry: appended to the system's PATH, taken out with its
	# component, which ADDTOPATH=1 alone installs.
	[ "$(table "$MSI" Environment)" = "$(printf 'PathEntry\t=-*PATH\t[~];[INSTALLDIR]\tPathEntry')" ]
	table "$MSI" Component | awk -F '\t' '$1 == "PathEntry" { print $5 }' | grep -qx 'ADDTOPATH = "1"'
	table "$MSI" InstallExecuteSequence | grep -q '^WriteEnvironmentStrings	'
	table "$MSI" InstallExecuteSequence | grep -q '^RemoveEnvironmentStrings	'
	# Every folder it makes, it removes.
	[ "$(table "$MSI" RemoveFile | awk -F '\t' '$3 == "" && $5 == 2 { print $4 }' | LC_ALL=C sort)" = "$(printf 'INSTALLDIR\nd_docs\n')" ]

	# Under Program Files\mymac, the files of the .zip, byte for byte.
	mkdir "$BATS_TEST_TMPDIR/x"
	msiextract -C "$BATS_TEST_TMPDIR/x" "$MSI" >/dev/null
	diff -r "$ZIP_FILES" "$BATS_TEST_TMPDIR/x/mymac"
}

@test "the package code and the product code follow every input: the same inputs make the same package, any other input another" {
	# Each case changes one input of the older package: an option, a
	# file, the version, the time, or one of the scripts.
	local T="$BATS_TEST_TMPDIR" script
	mkdir -p "$T/file" "$T/wxs/release" "$T/finish/release"
	cp -r "$ZIP_FILES" "$T/file/stage"
	echo 'Rebuilt.' >>"$T/file/stage/README.md"
	for script in wxs finish; do
		cp "$SOURCE/cmake/release/make-msi.cmake" "$SOURCE/cmake/release/mymac.wxs.in" \
		    "$SOURCE/cmake/release/msi-finish.py" "$T/$script/release"
	done
	sed -i 's/Comments="Records/Comments="Writes/' "$T/wxs/release/mymac.wxs.in"
	sed -i 's/3300)/3301)/' "$T/finish/release/msi-finish.py"
	local name version option pids=() pid msis=("$OLD_MSI")
	while IFS='|' read -r name version option; do
		make_msi "$name" "$version" ${option:+"$option"} >"$T/$name.log" 2>&1 &
		pids+=($!)
		[ "$name" = same ] || msis+=("$T/$name.msi")
	done <<-CASES
		same|$OLD_VERSION|
		manufacturer|$OLD_VERSION|-DMANUFACTURER=Another maker
		homepage|$OLD_VERSION|-DHOMEPAGE=https://example.org/mymac
		epoch|$OLD_VERSION|-DEPOCH=1000000001
		version|0.9.1|
		file|$OLD_VERSION|
		wxs|$OLD_VERSION|
		finish|$OLD_VERSION|
	CASES
	for pid in "${pids[@]}"; do
		wait "$pid" || { cat "$T"/*.log; return 1; }
	done
	cmp "$OLD_MSI" "$T/same.msi"
	[ "$(property "$T/manufacturer.msi" Manufacturer)" = "Another maker" ]
	[ "$(property "$T/homepage.msi" ARPURLINFOABOUT)" = https://example.org/mymac ]
	local msi codes
	codes="$(for msi in "${msis[@]}"; do package_code "$msi"; property "$msi" ProductCode; done)"
	echo "$codes"
	[ "$(sort -u <<<"$codes" | wc -l)" -eq $((2 * 8)) ]
}

@test "a silent install puts the .zip's files in Program Files, registers the product and adds PATH, where a new cmd finds mymac; a silent uninstall leaves nothing" {
	local code
	code="$(property "$MSI" ProductCode)"
	msiexec /i "$(windows_path "$MSI")"
	[ "$status" -eq 0 ]
	assert_installed
	[ "$(reg_value "$UNINSTALL_KEY\\$code" DisplayVersion)" = "$VERSION" ]
	assert_path_added

	# Found through PATH from another directory, where it writes myMAC.
	add_known_interfaces
	run_cmd mymac
	[ "$status" -eq 0 ]
	assert_crlf_file "$KNOWN_LINE"

	msiexec /x "$code"
	[ "$status" -eq 0 ]
	assert_removed
}

@test "a newer version replaces an older one, leaving one product and one PATH entry; an older one over it is refused" {
	local old new
	old="$(property "$OLD_MSI" ProductCode)"
	new="$(property "$MSI" ProductCode)"
	msiexec /i "$(windows_path "$OLD_MSI")"
	[ "$status" -eq 0 ]
	[ "$(reg_value "$UNINSTALL_KEY\\$old" DisplayVersion)" = "$OLD_VERSION" ]

	msiexec /i "$(windows_path "$MSI")"
	[ "$status" -eq 0 ]
	! reg_has_key "$UNINSTALL_KEY\\$old" || return 1
	[ "$(reg_value "$UNINSTALL_KEY\\$new" DisplayVersion)" = "$VERSION" ]
	assert_installed
	assert_path_added

	# Windows Installer's "fatal error during installation".
	msiexec /i "$(windows_path "$OLD_MSI")"
	[ "$status" -eq $((1603 % 256)) ]
	! reg_has_key "$UNINSTALL_KEY\\$old" || return 1
	[ "$(reg_value "$UNINSTALL_KEY\\$new" DisplayVersion)" = "$VERSION" ]
	assert_installed

	msiexec /x "$new"
	[ "$status" -eq 0 ]
	assert_removed
}

@test "another package of the same version replaces the installed one, leaving one product and one PATH entry" {
	# A rebuilt package of another README, as an unsigned build and the
	# signed release of one version differ in mymac.exe.
	mkdir "$BATS_TEST_TMPDIR/rebuilt"
	cp -r "$ZIP_FILES" "$BATS_TEST_TMPDIR/rebuilt/stage"
	echo 'Rebuilt.' >>"$BATS_TEST_TMPDIR/rebuilt/stage/README.md"
	make_msi rebuilt "$VERSION"
	local rebuilt="$BATS_TEST_TMPDIR/rebuilt.msi" first second
	first="$(property "$MSI" ProductCode)"
	second="$(property "$rebuilt" ProductCode)"
	msiexec /i "$(windows_path "$MSI")"
	[ "$status" -eq 0 ]
	assert_installed

	msiexec /i "$(windows_path "$rebuilt")"
	echo "status $status"
	[ "$status" -eq 0 ]
	diff -r "$BATS_TEST_TMPDIR/rebuilt/stage" "$INSTALLED"
	[ "$(reg_value "$UNINSTALL_KEY\\$second" DisplayVersion)" = "$VERSION" ]
	! reg_has_key "$UNINSTALL_KEY\\$first" || return 1
	assert_path_added

	msiexec /x "$second"
	[ "$status" -eq 0 ]
	! reg_has_key "$UNINSTALL_KEY\\$second" || return 1
	assert_removed
}

@test "ADDTOPATH=0 installs everything but the PATH entry" {
	local code
	code="$(property "$MSI" ProductCode)"
	msiexec /i "$(windows_path "$MSI")" ADDTOPATH=0
	[ "$status" -eq 0 ]
	assert_installed
	[ "$(reg_value "$UNINSTALL_KEY\\$code" DisplayVersion)" = "$VERSION" ]
	[ "$(path_entries)" = "$PATH_BEFORE" ]
	! reg_has_key 'HKLM\Software\mymac' || return 1
	# Wine's cmd /c exits 0 for a command it cannot find.
	run_cmd mymac
	[ ! -e "$WORK/myMAC" ]

	msiexec /x "$code"
	[ "$status" -eq 0 ]
	assert_removed
}
