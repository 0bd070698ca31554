#!/usr/bin/env bats
# The release that the dist target made in $DIST, version $VERSION: for
# each CPU of the table $CPUS a .tar.gz, a .deb and an .rpm, the Windows
# .zip, the macOS .tar.gz, and SHA256SUMS. $SOURCE is the source tree.

load netns
load cpus

setup_file() {
	if [ ! -f "$DIST/SHA256SUMS" ]; then
		skip_file "no release in $DIST (the dist test made none)"
		return
	fi
}

setup() {
	skip_if_file_skipped
}

teardown() {
	remove_host
}

# Prints what dist must hold, one name a line, sorted.
artifacts() {
	local cpu
	for cpu in $(cpu_names); do
		cpu_row "$cpu"
		echo "mymac-$VERSION-linux-$cpu.tar.gz"
		echo "mymac_${VERSION}_$CPU_DEB.deb"
		echo "mymac-$VERSION-1.$CPU_RPM.rpm"
	done
	echo "mymac-$VERSION-windows-x86_64.zip"
	echo "mymac-$VERSION-macos-universal.tar.gz"
	echo SHA256SUMS
}

@test "dist holds every artifact, and SHA256SUMS verifies them all" {
	[ "$(cd "$DIST" && ls | LC_ALL=C sort)" = "$(artifacts | LC_ALL=C sort)" ]
	[ "$(awk '{ print $2 }' "$DIST/SHA256SUMS" | LC_ALL=C sort)" = "$(artifacts | grep -vx SHA256SUMS | LC_ALL=C sort)" ]
	(cd "$DIST" && sha256sum --strict -c SHA256SUMS)

	# And it notices a changed byte.
	cp -r "$DIST" "$BATS_TEST_TMPDIR/copy"
	local zip="$BATS_TEST_TMPDIR/copy/mymac-$VERSION-windows-x86_64.zip"
	printf 'x' | dd of="$zip" bs=1 seek=100 conv=notrunc 2>/dev/null
	run sh -c 'cd "$1" && sha256sum -c SHA256SUMS' sh "$BATS_TEST_TMPDIR/copy"
	[ "$status" -ne 0 ]
	[[ "$output" == *"windows-x86_64.zip: FAILED"* ]]
}

@test "each .tar.gz holds its CPU's static binary, the manual page, README.md and LICENSE" {
	local cpu dir
	for cpu in $(cpu_names); do
		dir="mymac-$VERSION-linux-$cpu"
		[ "$(tar tzf "$DIST/$dir.tar.gz" | LC_ALL=C sort)" = "$(printf '%s\n' "$dir/LICENSE" "$dir/README.md" "$dir/mymac" "$dir/mymac.1")" ]
		mkdir "$BATS_TEST_TMPDIR/$cpu"
		tar xzf "$DIST/$dir.tar.gz" -C "$BATS_TEST_TMPDIR/$cpu"
		cd "$BATS_TEST_TMPDIR/$cpu/$dir"
		[ -x mymac ]
		[ "$(elf_cpu mymac)" = "$cpu" ] || { echo "$cpu: binary for $(elf_cpu mymac)" >&2; return 1; }
		assert_static mymac
		[ -z "$(LC_ALL=C readelf -SW mymac | grep ' \.symtab ')" ]
		cmp mymac.1 "$SOURCE/man/mymac.1"
		cmp README.md "$SOURCE/README.md"
		cmp LICENSE "$SOURCE/LICENSE"
	done
}

@test "each .tar.gz's binary writes the kernel's line on a host of known interfaces" {
	require_netns
	local cpu why=
	for cpu in $(cpu_names); do
		cpu_row "$cpu"
		if [ "$cpu" != "$NATIVE_CPU" ] && ! command -v "$CPU_QEMU" >/dev/null; then
			why="$why needs $CPU_QEMU (qemu-user-static)"
		fi
	done
	[ -z "$why" ] || skip_outside_ci "$why"
	make_host
	add_known_interfaces
	local dir
	for cpu in $(cpu_names); do
		dir="$BATS_TEST_TMPDIR/$cpu"
		mkdir "$dir"
		tar xzf "$DIST/mymac-$VERSION-linux-$cpu.tar.gz" -C "$dir" --strip-components=1
		if [ -n "$(emulator_defect "$cpu")" ]; then
			echo "$cpu not run: $(emulator_defect "$cpu")"
			continue
		fi
		run_on_cpu "$cpu" "$dir/mymac"
		[ "$status" -eq 0 ] || { echo "$cpu: status $status" >&2; return 1; }
		assert_streams ""
		assert_file "$(kernel_line)"
		assert_file "$KNOWN_LINE"
		rm "$WORK/myMAC"
	done
}

@test "each .deb is complete and lintian finds nothing wrong with it" {
	command -v lintian >/dev/null || skip_outside_ci "needs lintian"
	local cpu deb
	for cpu in $(cpu_names); do
		cpu_row "$cpu"
		deb="$DIST/mymac_${VERSION}_$CPU_DEB.deb"
		[ "$(dpkg-deb -f "$deb" Package Version Architecture Section Priority)" = "$(printf 'Package: mymac\nVersion: %s\nArchitecture: %s\nSection: utils\nPriority: optional' "$VERSION" "$CPU_DEB")" ]
		[[ "$(dpkg-deb -f "$deb" Maintainer)" == *"<"*@*">" ]]
		[[ "$(dpkg-deb -f "$deb" Description)" == "record the hardware addresses"*$'\n'" mymac lists"* ]]
		[ -n "$(dpkg-deb -f "$deb" Installed-Size)" ]
		[ -z "$(dpkg-deb -f "$deb" Depends)" ]
		[ "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort)" = "$(printf '%s\n' \
		    ./usr/bin/mymac \
		    ./usr/lib/systemd/system/mymac.service \
		    ./usr/lib/systemd/system/mymac.timer \
		    ./usr/share/doc/mymac/README.md \
		    ./usr/share/doc/mymac/changelog.gz \
		    ./usr/share/doc/mymac/copyright \
		    ./usr/share/lintian/overrides/mymac \
		    ./usr/share/man/man1/mymac.1.gz)" ]
		dpkg-deb -x "$deb" "$BATS_TEST_TMPDIR/$cpu"
		[ "$(elf_cpu "$BATS_TEST_TMPDIR/$cpu/usr/bin/mymac")" = "$cpu" ]
		grep -qx 'License: ISC' "$BATS_TEST_TMPDIR/$cpu/usr/share/doc/mymac/copyright"
		zcat "$BATS_TEST_TMPDIR/$cpu/usr/share/doc/mymac/changelog.gz" | head -n 1 | grep -q "^mymac ($VERSION) "
		zcat "$BATS_TEST_TMPDIR/$cpu/usr/share/man/man1/mymac.1.gz" | cmp - "$SOURCE/man/mymac.1"

		# No error or warning, and nothing overridden but the one tag
		# every static binary draws.
		local report
		report="$(lintian --show-overrides "$deb" 2>&1 | grep -v '^running with root privileges' || true)"
		echo "$cpu: $report"
		[ -z "$(grep '^[EW]: ' <<<"$report")" ]
		[ -z "$(grep '^O: ' <<<"$report" | grep -v -e ' statically-linked-binary ' -e ' shared-library-lacks-prerequisites ')" ]
	done
}

@test "each .rpm shows its name, version, release, licence, summary, description and architecture" {
	command -v rpm >/dev/null || skip_outside_ci "needs rpm"
	local cpu pkg
	for cpu in $(cpu_names); do
		cpu_row "$cpu"
		pkg="$DIST/mymac-$VERSION-1.$CPU_RPM.rpm"
		local info
		info="$(rpm -qip "$pkg" 2>/dev/null)"
		grep -qx 'Name *: mymac' <<<"$info"
		grep -qx "Version *: $VERSION" <<<"$info"
		grep -qx 'Release *: 1' <<<"$info"
		grep -qx 'License *: ISC' <<<"$info"
		grep -qx "Architecture: $CPU_RPM" <<<"$info"
		grep -qx "Summary *: record the hardware addresses of the host's network interfaces" <<<"$info"
		grep -A 1 '^Description :' <<<"$info" | tail -n 1 | grep -q '^mymac lists'
		[ -z "$(grep '^Relocations' <<<"$info")" ]
		[ -z "$(rpm -qpR "$pkg" 2>/dev/null | grep -v '^rpmlib(')" ]
		rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$pkg" 2>/dev/null | grep -qx 'l /usr/share/licenses/mymac/LICENSE'
		[ "$(rpm -qlp "$pkg" 2>/dev/null)" = "$(printf '%s\n' /usr/bin/mymac /usr/lib/systemd/system/mymac.service /usr/lib/systemd/system/mymac.timer /usr/share/doc/mymac /usr/share/doc/mymac/README.md /usr/share/licenses/mymac /usr/share/licenses/mymac/LICENSE /usr/share/man/man1/mymac.1.gz)" ]
	done
}

@test "this machine's .deb and .rpm each install into an empty scratch root and run there alone" {
	command -v rpm >/dev/null || skip_outside_ci "needs rpm"
	require_netns
	make_host
	add_known_interfaces
	cpu_row "$NATIVE_CPU"
	local kind root
	for kind in deb rpm; do
		root="$BATS_TEST_TMPDIR/$kind"
		mkdir -p "$root"
		if [ "$kind" = deb ]; then
			mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
			touch "$root/var/lib/dpkg/status"
			dpkg --root="$root" -i "$DIST/mymac_${VERSION}_$CPU_DEB.deb" >/dev/null
			dpkg --root="$root" -s mymac | grep -qx 'Status: install ok installed'
		else
			rpm --root "$root" --dbpath /var/lib/rpm --initdb
			rpm --root "$root" --dbpath /var/lib/rpm -i "$DIST/mymac-$VERSION-1.$CPU_RPM.rpm"
			rpm --root "$root" --dbpath /var/lib/rpm -V mymac
		fi
		# Nothing else is in the root: no C library, no loader, no shell.
		ip netns exec "$NS" chroot "$root" /usr/bin/mymac
		WORK="$root" assert_file "$KNOWN_LINE"
	done
}

@test "the Windows .zip holds mymac.exe, README.md and LICENSE" {
	local zip="$DIST/mymac-$VERSION-windows-x86_64.zip"
	[ "$(cmake -E tar tf "$zip" | LC_ALL=C sort)" = "$(printf 'LICENSE\nREADME.md\nmymac.exe')" ]
	cd "$BATS_TEST_TMPDIR"
	cmake -E tar xf "$zip"
	cmp LICENSE "$SOURCE/LICENSE"
	[ "$(head -c 2 mymac.exe)" = MZ ]
}

@test "the macOS .tar.gz holds the universal binary, the manual page, README.md and LICENSE" {
	local dir="mymac-$VERSION-macos-universal"
	local tarball="$DIST/$dir.tar.gz"
	# Owned by root, the program executable and the rest only readable.
	[ "$(tar tvzf "$tarball" | awk '{ print $1, $2, $NF }' | LC_ALL=C sort -k 3)" = "$(printf '%s\n' \
	    "-rw-r--r-- root/root $dir/LICENSE" \
	    "-rw-r--r-- root/root $dir/README.md" \
	    "-rwxr-xr-x root/root $dir/mymac" \
	    "-rw-r--r-- root/root $dir/mymac.1")" ]
	cd "$BATS_TEST_TMPDIR"
	tar xzf "$tarball"
	cmp "$dir/mymac.1" "$SOURCE/man/mymac.1"
	cmp "$dir/README.md" "$SOURCE/README.md"
	cmp "$dir/LICENSE" "$SOURCE/LICENSE"
	# A universal Mach-O file: the fat header, big-endian, of 2 slices.
	[ "$(od -An -tx1 -N8 "$dir/mymac" | tr -d ' \n')" = cafebabe00000002 ]
	if command -v llvm-lipo-14 >/dev/null; then
		[ "$(llvm-lipo-14 -archs "$dir/mymac" | tr ' ' '\n' | grep . | LC_ALL=C sort | tr '\n' ' ')" = "arm64 x86_64 " ]
	else
		skip_outside_ci "needs llvm-lipo-14 (llvm-14)"
	fi
}
