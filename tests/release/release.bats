#!/usr/bin/env bats
# The release that the dist target made in $DIST, version $VERSION: for
# each CPU of the table $CPUS a .tar.gz, a .deb and an .rpm, the Windows
# .zip and MSI, the macOS .tar.gz, the source archive, the Ansible
# collection mymac.fleet, the SBOM, SHA256SUMS and, when the build names
# an OpenPGP key ($OPENPGP_KEY), SHA256SUMS.asc.
# $SOURCE is the source tree; $WINDOWS_COMPILER the compiler of the
# Windows build.

load ../helpers/netns
load ../helpers/cpus
load ../helpers/pages
load ../helpers/collection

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
	echo "mymac-$VERSION-windows-x86_64.msi"
	echo "mymac-$VERSION-macos-universal.tar.gz"
	echo "mymac-$VERSION.tar.gz"
	echo "mymac-fleet-$VERSION.tar.gz"
	echo "mymac-$VERSION.spdx.json"
	echo SHA256SUMS
	[ -z "${OPENPGP_KEY:-}" ] || echo SHA256SUMS.asc
}

# linked_packages COMPILER LIBRARY...: for each library that COMPILER
# links, the Debian package that holds it, as dpkg says now: one line of
# "package version source source-version built-using" per package.
linked_packages() {
	local compiler="$1" library path owner
	shift
	for library in "$@"; do
		path="$("$compiler" -print-file-name="$library")"
		owner="$(dpkg-query -S "$(readlink -f "$path")" 2>/dev/null ||
		    dpkg-query -S "$(realpath -s "$path")")"
		owner="${owner%%: *}"
		dpkg-query -W -f '${Package} ${Version} ${source:Package} ${source:Version} ${Built-Using}\n' "${owner%%, *}"
	done | sort -u
}

# expected_built_using COMPILER: the source packages of what COMPILER
# links into mymac, with the glibc and GCC sources that a cross package
# was built from, one "name (= version)" a line, sorted.
expected_built_using() {
	local package version source source_version built_using upstream
	linked_packages "$1" libc.a libstdc++.a libgcc.a libgcc_eh.a |
	while read -r package version source source_version built_using; do
		echo "$source (= $source_version)"
		if ! [[ "$source" =~ ^(glibc|gcc-[0-9]+)$ ]]; then
			tr ',' '\n' <<<"$built_using" | sed 's/^ *//' |
			    grep -E "^(glibc|gcc-[0-9]+) " |
			    { [[ "$package" == libc6-* ]] && grep '^glibc ' || grep -v '^glibc '; }
		fi
	done | LC_ALL=C sort -u
}

# The licence of a static Linux binary, as the .rpm must declare it.
linux_license='ISC AND LGPL-2.1-or-later AND BSD-3-Clause AND HPND AND Inner-Net-2.0 AND SunPro AND GPL-3.0-or-later WITH GCC-exception-3.1'

@test "dist holds every artifact, and SHA256SUMS verifies them all" {
	[ "$(cd "$DIST" && ls | LC_ALL=C sort)" = "$(artifacts | LC_ALL=C sort)" ]
	# SHA256SUMS.asc, made after it, is the one file it cannot list.
	[ "$(awk '{ print $2 }' "$DIST/SHA256SUMS" | LC_ALL=C sort)" = "$(artifacts | grep -vx -e SHA256SUMS -e SHA256SUMS.asc | LC_ALL=C sort)" ]
	(cd "$DIST" && sha256sum --strict -c SHA256SUMS)
	if [ -n "${OPENPGP_KEY:-}" ]; then
		gpg --batch --verify "$DIST/SHA256SUMS.asc" "$DIST/SHA256SUMS"
	fi

	# And it notices a changed byte.
	cp -r "$DIST" "$BATS_TEST_TMPDIR/copy"
	local zip="$BATS_TEST_TMPDIR/copy/mymac-$VERSION-windows-x86_64.zip"
	printf 'x' | dd of="$zip" bs=1 seek=100 conv=notrunc 2>/dev/null
	run sh -c 'cd "$1" && sha256sum -c SHA256SUMS' sh "$BATS_TEST_TMPDIR/copy"
	[ "$status" -ne 0 ]
	[[ "$output" == *"windows-x86_64.zip: FAILED"* ]]
}

@test "each .tar.gz holds its CPU's static binary, the manual page, README.md, the user's pages, LICENSE, NOTICES and the examples" {
	local cpu dir
	for cpu in $(cpu_names); do
		dir="mymac-$VERSION-linux-$cpu"
		[ "$(tar tzf "$DIST/$dir.tar.gz" | LC_ALL=C sort)" = "$({ printf '%s\n' "$dir/LICENSE" "$dir/NOTICES" "$dir/README.md" "$dir/docs/" "$dir/examples/" "$dir/examples/ansible.cfg" "$dir/examples/collect.yml" "$dir/mymac" "$dir/mymac.1"; pages "$dir/"; } | LC_ALL=C sort)" ]
		mkdir "$BATS_TEST_TMPDIR/$cpu"
		tar xzf "$DIST/$dir.tar.gz" -C "$BATS_TEST_TMPDIR/$cpu"
		cd "$BATS_TEST_TMPDIR/$cpu/$dir"
		[ -x mymac ]
		[ "$(elf_cpu mymac)" = "$cpu" ] || { echo "$cpu: binary for $(elf_cpu mymac)" >&2; return 1; }
		assert_static mymac
		[ -z "$(LC_ALL=C readelf -SW mymac | grep ' \.symtab ')" ]
		cmp mymac.1 "$SOURCE/man/mymac.1"
		assert_pages .
		cmp LICENSE "$SOURCE/LICENSE"
		cmp examples/collect.yml "$SOURCE/contrib/collect.yml"
		cmp examples/ansible.cfg "$SOURCE/contrib/ansible.cfg"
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
		[ "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort)" = "$({ pages ./usr/share/doc/mymac/; printf '%s\n' \
		    ./usr/bin/mymac \
		    ./usr/lib/systemd/system/mymac.service \
		    ./usr/lib/systemd/system/mymac.timer \
		    ./usr/share/doc/mymac/NOTICES \
		    ./usr/share/doc/mymac/README.md \
		    ./usr/share/doc/mymac/changelog.gz \
		    ./usr/share/doc/mymac/copyright \
		    ./usr/share/doc/mymac/examples/ansible.cfg \
		    ./usr/share/doc/mymac/examples/collect.yml \
		    ./usr/share/lintian/overrides/mymac \
		    ./usr/share/man/man1/mymac.1.gz
		    collection_files "$DIST/mymac-fleet-$VERSION.tar.gz" ".$COLLECTIONS/ansible_collections/mymac/fleet/" files; } | LC_ALL=C sort)" ]
		dpkg-deb -x "$deb" "$BATS_TEST_TMPDIR/$cpu"
		assert_pages "$BATS_TEST_TMPDIR/$cpu/usr/share/doc/mymac"
		[ "$(elf_cpu "$BATS_TEST_TMPDIR/$cpu/usr/bin/mymac")" = "$cpu" ]
		grep -qx 'License: ISC' "$BATS_TEST_TMPDIR/$cpu/usr/share/doc/mymac/copyright"
		[ "$(dpkg-deb -f "$deb" Homepage)" = https://example.org/mymac ]
		cmp "$BATS_TEST_TMPDIR/$cpu/usr/share/doc/mymac/examples/collect.yml" "$SOURCE/contrib/collect.yml"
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

@test "each .rpm shows its name, version, release, licence, URL, summary, description and architecture" {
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
		[ "$(rpm -qp --qf '%{LICENSE}' "$pkg" 2>/dev/null)" = "$linux_license" ]
		[ "$(rpm -qp --qf '%{URL}' "$pkg" 2>/dev/null)" = https://example.org/mymac ]
		# What rpmbuild records when the spec file has no Group.
		[ "$(rpm -qp --qf '%{GROUP}' "$pkg" 2>/dev/null)" = Unspecified ]
		grep -qx "Architecture: $CPU_RPM" <<<"$info"
		grep -qx "Summary *: Record the hardware addresses of the host's network interfaces" <<<"$info"
		grep -A 1 '^Description :' <<<"$info" | tail -n 1 | grep -q '^mymac lists'
		[ -z "$(grep '^Relocations' <<<"$info")" ]
		[ -z "$(rpm -qpR "$pkg" 2>/dev/null | grep -v '^rpmlib(')" ]
		rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$pkg" 2>/dev/null | grep -qx 'l /usr/share/licenses/mymac/LICENSE'
		rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$pkg" 2>/dev/null | grep -qx 'l /usr/share/licenses/mymac/NOTICES'
		rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$pkg" 2>/dev/null | grep -qx 'd /usr/share/doc/mymac/examples/collect.yml'
		local page
		for page in $(pages /usr/share/doc/mymac/); do
			rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$pkg" 2>/dev/null | grep -qx "d $page"
		done
		[ "$(rpm -qlp "$pkg" 2>/dev/null | LC_ALL=C sort)" = "$({ printf '%s\n' /usr/bin/mymac /usr/lib/systemd/system/mymac.service /usr/lib/systemd/system/mymac.timer /usr/share/doc/mymac /usr/share/doc/mymac/README.md /usr/share/doc/mymac/docs /usr/share/doc/mymac/examples /usr/share/doc/mymac/examples/ansible.cfg /usr/share/doc/mymac/examples/collect.yml /usr/share/licenses/mymac /usr/share/licenses/mymac/LICENSE /usr/share/licenses/mymac/NOTICES /usr/share/man/man1/mymac.1.gz /usr/share/ansible /usr/share/ansible/collections /usr/share/ansible/collections/ansible_collections /usr/share/ansible/collections/ansible_collections/mymac /usr/share/ansible/collections/ansible_collections/mymac/fleet; pages /usr/share/doc/mymac/; collection_files "$DIST/mymac-fleet-$VERSION.tar.gz" "$COLLECTIONS/ansible_collections/mymac/fleet/"; } | LC_ALL=C sort)" ]
	done
}

@test "rpmlint finds nothing wrong with each .rpm but what cmake/release/rpmlint.toml accepts" {
	command -v rpmlint >/dev/null || skip_outside_ci "needs rpmlint"
	command -v python3 >/dev/null || skip_outside_ci "needs python3"
	# The file accepts the static binary (and where it cannot be a PIE,
	# that), the missing signature, the obsolete Group left out,
	# rpmlint 2.4.0's blindness to manual pages and the collection's own
	# LICENSE, and nothing else.
	[ "$(python3 -c 'import re, sys, tomllib
for f in tomllib.load(open(sys.argv[1], "rb"))["Filters"]:
    print(re.search(r"[EW]: ([a-z-]+)", f).group(1))' "$SOURCE/cmake/release/rpmlint.toml")" = "$(printf '%s\n' statically-linked-binary no-signature no-group-tag position-independent-executable-suggested no-manual-page-for-binary files-duplicate)" ]
	local cpu report
	for cpu in $(cpu_names); do
		cpu_row "$cpu"
		report="$(rpmlint -c "$SOURCE/cmake/release/rpmlint.toml" "$DIST/mymac-$VERSION-1.$CPU_RPM.rpm" 2>&1)"
		echo "$cpu: $report"
		[ -z "$(grep -E '^mymac[^ ]*: [EW]: ' <<<"$report")" ]
		grep -q ' 0 errors, 0 warnings' <<<"$report"
	done
}

@test "every artifact carries NOTICES naming the libraries linked into its binary, with the toolchain's versions" {
	command -v dpkg-query >/dev/null || skip_outside_ci "needs dpkg-query"
	local cpu dir package version source source_version built_using
	for cpu in $(cpu_names); do
		cpu_row "$cpu"
		dir="$BATS_TEST_TMPDIR/$cpu"
		mkdir -p "$dir/deb" "$dir/tar"
		tar xzf "$DIST/mymac-$VERSION-linux-$cpu.tar.gz" -C "$dir/tar" --strip-components=1
		dpkg-deb -x "$DIST/mymac_${VERSION}_$CPU_DEB.deb" "$dir/deb"
		(cd "$dir" && rpm2cpio "$DIST/mymac-$VERSION-1.$CPU_RPM.rpm" | cpio -i --quiet --to-stdout ./usr/share/licenses/mymac/NOTICES >rpm-NOTICES)
		cmp "$dir/tar/NOTICES" "$dir/deb/usr/share/doc/mymac/NOTICES"
		cmp "$dir/tar/NOTICES" "$dir/rpm-NOTICES"
		local notices="$dir/tar/NOTICES"
		head -n 1 "$notices" | grep -qx "mymac $VERSION (linux-$cpu): notices"
		grep -q "mymac-$VERSION.tar.gz, released beside this package" "$notices"
		grep -q '^  Licence:  LGPL-2.1-or-later AND BSD-3-Clause AND ISC AND HPND AND Inner-Net-2.0 AND SunPro$' "$notices"
		grep -q '^  Licence:  GPL-3.0-or-later WITH GCC-exception-3.1$' "$notices"
		while read -r package version source source_version built_using; do
			echo "$cpu: $package $version from $source $source_version"
			grep -q "$package $version" "$notices"
			grep -q "source package $source $source_version" "$notices"
			grep -q "https://snapshot.debian.org/package/$source/$source_version/" "$notices"
		done < <(linked_packages "$CPU_COMPILER" libc.a libstdc++.a libgcc.a)
		# The C library's own notices: the BSD and Inner Net terms ask for them.
		grep -q "^Debian's copyright file of libc6-dev" "$notices"
		grep -q 'All code incorporated from 4.4 BSD' "$notices"
		grep -q 'The Inner Net License, Version 2.00' "$notices"
	done

	local zip="$BATS_TEST_TMPDIR/windows"
	mkdir "$zip"
	(cd "$zip" && cmake -E tar xf "$DIST/mymac-$VERSION-windows-x86_64.zip")
	head -n 1 "$zip/NOTICES" | grep -qx "mymac $VERSION (windows-x86_64): notices"
	grep -q "mymac-$VERSION.tar.gz, released beside this package" "$zip/NOTICES"
	while read -r package version source source_version built_using; do
		echo "windows: $package $version from $source $source_version"
		grep -q "$package $version" "$zip/NOTICES"
		grep -q "https://snapshot.debian.org/package/$source/$source_version/" "$zip/NOTICES"
	done < <(linked_packages "$WINDOWS_COMPILER" libmingwex.a libpthread.a libstdc++.a)
	grep -q '^  Licence:  ZPL-2.1 AND MIT AND BSD-3-Clause AND LicenseRef-Lucent-gdtoa AND LicenseRef-MinGW-w64-public-domain$' "$zip/NOTICES"
	grep -q "^Debian's copyright file of mingw-w64-x86-64-dev" "$zip/NOTICES"
}

@test "each .deb names the sources of what its binary holds in Built-Using, and its copyright file their licences" {
	command -v dpkg-query >/dev/null || skip_outside_ci "needs dpkg-query"
	local cpu deb expected copyright
	for cpu in $(cpu_names); do
		cpu_row "$cpu"
		deb="$DIST/mymac_${VERSION}_$CPU_DEB.deb"
		expected="$(expected_built_using "$CPU_COMPILER")"
		echo "$cpu: $(dpkg-deb -f "$deb" Built-Using) against" $expected
		[ "$(dpkg-deb -f "$deb" Built-Using | tr ',' '\n' | sed 's/^ *//' | LC_ALL=C sort)" = "$expected" ]
		grep -q '^glibc (= ' <<<"$expected"
		grep -q '^gcc-[0-9]* (= ' <<<"$expected"
		copyright="$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/mymac/copyright)"
		grep -qx 'Files: usr/bin/mymac' <<<"$copyright"
		grep -qx 'License: ISC and LGPL-2.1+ and BSD-3-clause and HPND and Inner-Net-2.0 and SunPro and GPL-3+ with GCC-exception-3.1 exception' <<<"$copyright"
		grep -q '/usr/share/common-licenses/LGPL-2.1' <<<"$copyright"
		grep -q '/usr/share/common-licenses/GPL-3' <<<"$copyright"
		grep -q "mymac's own is mymac-$VERSION.tar.gz" <<<"$copyright"
	done
}

@test "the source archive holds the last commit's tree, reproducibly packed, and builds the program" {
	command -v git >/dev/null || skip_outside_ci "needs git"
	local archive="$DIST/mymac-$VERSION.tar.gz" prefix="mymac-$VERSION"
	# gzip -n: no file name, no time.
	[ "$(od -An -tx1 -j3 -N5 "$archive" | tr -d ' ')" = 0000000000 ]
	local commit epoch
	commit="$(git -C "$SOURCE" rev-parse HEAD)"
	epoch="$(git -C "$SOURCE" log -1 --format=%ct)"
	[ "$(tar tzf "$archive" | grep -v '/$' | LC_ALL=C sort)" = "$(git -C "$SOURCE" ls-tree -r --name-only HEAD | sed "s|^|$prefix/|" | LC_ALL=C sort)" ]
	# Every member dated by the commit, owned by no one in particular.
	[ -z "$(tar tvzf "$archive" --full-time --numeric-owner | awk -v t="$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')" '$4 " " $5 != t || $2 != "0/0"')" ] || {
		TZ=UTC tar tvzf "$archive" --full-time --numeric-owner | head -n 3 >&2
		return 1
	}
	mkdir "$BATS_TEST_TMPDIR/src"
	tar xzf "$archive" -C "$BATS_TEST_TMPDIR/src"
	local mode blob type path differ=
	# A link's blob is its target (the collection's LICENSE is one).
	while read -r mode type blob path; do
		if [ "$mode" = 120000 ]; then
			[ "$(readlink "$BATS_TEST_TMPDIR/src/$prefix/$path")" = "$(git -C "$SOURCE" cat-file blob "$blob")" ] || differ="$differ $path"
		else
			git -C "$SOURCE" cat-file blob "$blob" | cmp -s - "$BATS_TEST_TMPDIR/src/$prefix/$path" || differ="$differ $path"
		fi
	done < <(git -C "$SOURCE" ls-tree -r HEAD)
	[ -z "$differ" ] || { echo "differ:$differ" >&2; return 1; }
	[ -x "$BATS_TEST_TMPDIR/src/$prefix/tests/helpers/need" ]

	# Enough to build the program with nothing else.
	cmake -S "$BATS_TEST_TMPDIR/src/$prefix" -B "$BATS_TEST_TMPDIR/build" \
	    -DBUILD_TESTING=OFF -DMYMAC_CROSS=OFF -DMYMAC_WINDOWS=OFF \
	    -DMYMAC_DIST=OFF -DMYMAC_FUZZ=OFF >/dev/null
	cmake --build "$BATS_TEST_TMPDIR/build" --target mymac >/dev/null
	[ -x "$BATS_TEST_TMPDIR/build/mymac" ]
}

@test "the collection's artifact lists its files sorted, owned by root and dated by the release, and ansible-galaxy installs it offline" {
	command -v ansible-galaxy >/dev/null || skip_outside_ci "needs ansible-galaxy (ansible-core)"
	local artifact="$DIST/mymac-fleet-$VERSION.tar.gz" epoch
	epoch="$(git -C "$SOURCE" log -1 --format=%ct)"
	# gzip -n: no file name, no time.
	[ "$(od -An -tx1 -j3 -N5 "$artifact" | tr -d ' ')" = 0000000000 ]
	python3 - "$artifact" "$epoch" "$VERSION" <<-'EOF'
	import hashlib, json, sys, tarfile
	tar = tarfile.open(sys.argv[1], "r:gz")
	members = tar.getmembers()
	files = [e["name"] for e in json.load(tar.extractfile("FILES.json"))["files"]]
	assert files[0] == "." and files[1:] == sorted(files[1:]), files
	assert [m.name for m in members] == ["MANIFEST.json", "FILES.json"] + files[1:], members
	manifest = json.load(tar.extractfile("MANIFEST.json"))
	assert manifest["collection_info"]["version"] == sys.argv[3], manifest
	assert manifest["file_manifest_file"]["chksum_sha256"] == \
	    hashlib.sha256(tar.extractfile("FILES.json").read()).hexdigest()
	for m in members:
	    assert (m.uid, m.gid, m.uname, m.gname) == (0, 0, "root", "root"), (m.name, m.uname)
	    assert m.mtime == int(sys.argv[2]) and "mtime" not in m.pax_headers, (m.name, m.mtime)
	    assert m.mode == (0o755 if m.isdir() or m.mode & 0o100 else 0o644), (m.name, oct(m.mode))
	EOF

	# Installed offline into a path of its own, which checks every file
	# against FILES.json, each file is the source's.
	local scratch="$BATS_TEST_TMPDIR/collections" tree="$SOURCE/contrib/collections/ansible_collections/mymac/fleet"
	ansible-galaxy collection install --offline "$artifact" -p "$scratch"
	[ "$(ANSIBLE_COLLECTIONS_PATH="$scratch" ansible-galaxy collection list mymac.fleet --format json)" = "{\"$scratch/ansible_collections\": {\"mymac.fleet\": {\"version\": \"$VERSION\"}}}" ]
	local name
	for name in $(collection_files "$artifact" "" files | grep -vx -e MANIFEST.json -e FILES.json); do
		cmp "$scratch/ansible_collections/mymac/fleet/$name" "$tree/$name"
	done
}

# The source archive keeps git's order, and the collection's artifact
# ansible-galaxy's: their own tests check them.
@test "each package's .tar.gz, .deb and .zip lists its members sorted, owned by root and dated by the release, and each .deb's Installed-Size is dpkg's count" {
	local epoch
	epoch="$(git -C "$SOURCE" log -1 --format=%ct)"
	python3 - "$epoch" "$DIST"/mymac-*-{linux,macos}-*.tar.gz "$DIST"/*.deb "$DIST"/*.zip <<-'EOF'
	import gzip, io, lzma, sys, tarfile, time, zipfile
	epoch, faults = int(sys.argv[1]), []

	def order(name):
	    return name.rstrip("/").split("/")

	def mode_of(kind, mode):
	    return {"dir": 0o755, "link": 0o777}.get(kind, 0o755 if mode & 0o111 else 0o644)

	def check(where, names, rows):
	    if names != sorted(names, key=order):
	        faults.append("%s: members not sorted: %s" % (where, names))
	    for name, owner, when, mode, want in rows:
	        if owner != (0, 0, "root", "root") or when != epoch or mode != want:
	            faults.append("%s: %s: %s, %s, %o" % (where, name, owner, when, mode))

	def tar(where, data):
	    with tarfile.open(fileobj=io.BytesIO(data)) as t:
	        ms = t.getmembers()
	        kinds = ["dir" if m.isdir() else "link" if m.issym() else "file" for m in ms]
	        check(where, [m.name for m in ms],
	              [(m.name, (m.uid, m.gid, m.uname, m.gname), m.mtime, m.mode,
	                mode_of(k, m.mode)) for m, k in zip(ms, kinds)])
	        return ms

	for path in sys.argv[2:]:
	    data = open(path, "rb").read()
	    if path.endswith(".tar.gz"):
	        if data[4:8] != b"\0\0\0\0":
	            faults.append("%s: gzip's header holds a time" % path)
	        tar(path, gzip.decompress(data))
	    elif path.endswith(".zip"):
	        with zipfile.ZipFile(path) as z:
	            infos = z.infolist()
	            # The DOS time, in two-second steps, is the epoch's in UTC,
	            # and no extra field records the builder's uid (0x7875).
	            stamp = time.gmtime(epoch)[:5] + (time.gmtime(epoch)[5] // 2 * 2,)
	            def extras(extra):
	                while extra:
	                    yield int.from_bytes(extra[:2], "little")
	                    extra = extra[4 + int.from_bytes(extra[2:4], "little"):]
	            check(path, [i.filename for i in infos],
	                  [(i.filename,
	                    (0, 0, "root", "root") if 0x7875 not in extras(i.extra) else "uid",
	                    epoch if i.date_time == stamp else i.date_time,
	                    (i.external_attr >> 16) & 0o7777,
	                    mode_of("dir" if i.is_dir() else "file", i.external_attr >> 16))
	                   for i in infos])
	    else:
	        at, members = 8, {}
	        while at < len(data):
	            name = data[at:at + 16].decode().strip().rstrip("/")
	            size = int(data[at + 48:at + 58])
	            members[name] = data[at + 60:at + 60 + size]
	            at += 60 + size + size % 2
	        for name, content in members.items():
	            if name.endswith(".xz"):
	                content = lzma.decompress(content)
	            elif name.endswith(".gz"):
	                content = gzip.decompress(content)
	            if name.startswith("control.tar"):
	                with tarfile.open(fileobj=io.BytesIO(content)) as t:
	                    control = t.extractfile("./control").read().decode()
	            if name.startswith(("control.tar", "data.tar")):
	                listed = tar("%s %s" % (path, name), content)
	                if name.startswith("data.tar"):
	                    data_members = listed
	        # dpkg-gencontrol: each file and symbolic link its size in KiB,
	        # rounded up, each other entry of the tree, its top included, 1.
	        count = 1 + sum(-(-m.size // 1024) if m.isfile() else
	                        -(-len(m.linkname) // 1024) if m.issym() else 1
	                        for m in data_members if m.name.rstrip("/") != ".")
	        stated = [l for l in control.splitlines() if l.startswith("Installed-Size:")]
	        if stated != ["Installed-Size: %d" % count]:
	            faults.append("%s: %s, where dpkg counts %d" % (path, stated, count))
	for fault in faults:
	    print(fault)
	sys.exit(1 if faults else 0)
	EOF
}

@test "the SBOM is SPDX 2.3, describes every file of the release with its SHA-256, and each binary's linked libraries" {
	command -v python3 >/dev/null || skip_outside_ci "needs python3"
	command -v dpkg-query >/dev/null || skip_outside_ci "needs dpkg-query"
	local sbom="$DIST/mymac-$VERSION.spdx.json" report
	report="$(python3 "$BATS_TEST_DIRNAME/../helpers/sbom_check.py" "$sbom" "$DIST")"
	echo "$report"
	# Deterministic: named by the commit, dated by it.
	local commit epoch
	commit="$(git -C "$SOURCE" rev-parse HEAD)"
	epoch="$(git -C "$SOURCE" log -1 --format=%ct)"
	python3 - "$sbom" "$commit" "$(TZ=UTC date -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)" <<-'EOF'
	import json, sys
	doc = json.load(open(sys.argv[1]))
	assert doc["documentNamespace"].endswith("-" + sys.argv[2]), doc["documentNamespace"]
	assert doc["creationInfo"]["created"] == sys.argv[3], doc["creationInfo"]["created"]
	EOF

	# The binary in each .deb and .rpm is the one the SBOM names.
	local cpu sum deb_sum rpm_sum
	for cpu in $(cpu_names); do
		cpu_row "$cpu"
		sum="$(awk -v f="mymac-$VERSION-linux-$cpu.tar.gz" '$1 == f { print $2 }' <<<"$report")"
		[ -n "$sum" ]
		[ "$(awk -v f="mymac_${VERSION}_$CPU_DEB.deb" '$1 == f { print $2 }' <<<"$report")" = "$sum" ]
		[ "$(awk -v f="mymac-$VERSION-1.$CPU_RPM.rpm" '$1 == f { print $2 }' <<<"$report")" = "$sum" ]
		deb_sum="$(dpkg-deb --fsys-tarfile "$DIST/mymac_${VERSION}_$CPU_DEB.deb" | tar -xO ./usr/bin/mymac | sha256sum | cut -d' ' -f1)"
		rpm_sum="$(rpm2cpio "$DIST/mymac-$VERSION-1.$CPU_RPM.rpm" | cpio -i --quiet --to-stdout ./usr/bin/mymac | sha256sum | cut -d' ' -f1)"
		[ "$deb_sum" = "$sum" ] || { echo "$cpu: .deb's binary $deb_sum" >&2; return 1; }
		[ "$rpm_sum" = "$sum" ] || { echo "$cpu: .rpm's binary $rpm_sum" >&2; return 1; }

		# Its libraries, at the versions of the toolchain's packages.
		local glibc gcc
		glibc="$(expected_built_using "$CPU_COMPILER" | sed -n 's/^glibc (= \(.*\))$/\1/p')"
		gcc="$(expected_built_using "$CPU_COMPILER" | sed -n 's/^\(gcc-[0-9]*\) (= \(.*\))$/\1 \2/p')"
		grep -qx "linked SPDXRef-Binary-linux-${cpu//_/.} glibc $glibc LGPL-2.1-or-later AND BSD-3-Clause AND ISC AND HPND AND Inner-Net-2.0 AND SunPro" <<<"$report"
		grep -qx "linked SPDXRef-Binary-linux-${cpu//_/.} $gcc GPL-3.0-or-later WITH GCC-exception-3.1" <<<"$report"
	done
	# The MSI holds the .zip's program.
	command -v msiextract >/dev/null || skip_outside_ci "needs msiextract"
	sum="$(awk -v f="mymac-$VERSION-windows-x86_64.zip" '$1 == f { print $2 }' <<<"$report")"
	[ -n "$sum" ]
	[ "$(awk -v f="mymac-$VERSION-windows-x86_64.msi" '$1 == f { print $2 }' <<<"$report")" = "$sum" ]
	msiextract -C "$BATS_TEST_TMPDIR/msi" "$DIST/mymac-$VERSION-windows-x86_64.msi" >/dev/null
	[ "$(sha256sum <"$BATS_TEST_TMPDIR/msi/mymac/mymac.exe" | cut -d' ' -f1)" = "$sum" ]
	grep -q '^linked SPDXRef-Binary-windows-x86.64 mingw-w64 10\.' <<<"$report"
	grep -q '^linked SPDXRef-Binary-windows-x86.64 gcc-[0-9]* ' <<<"$report"
	grep -qx 'linked SPDXRef-Binary-macos-universal zig-libcxx 0.11.0 Apache-2.0 WITH LLVM-exception' <<<"$report"

	# And it notices a file that does not match.
	cp -r "$DIST" "$BATS_TEST_TMPDIR/copy"
	printf 'x' | dd of="$BATS_TEST_TMPDIR/copy/mymac-$VERSION.tar.gz" bs=1 seek=100 conv=notrunc 2>/dev/null
	run python3 "$BATS_TEST_DIRNAME/../helpers/sbom_check.py" "$BATS_TEST_TMPDIR/copy/mymac-$VERSION.spdx.json" "$BATS_TEST_TMPDIR/copy"
	[ "$status" -eq 1 ]
	[[ "$output" == *"mymac-$VERSION.tar.gz: SHA256 "* ]]
}

@test "this machine's .deb and .rpm each install into an empty scratch root and run there alone, with the release's collection" {
	command -v rpm >/dev/null || skip_outside_ci "needs rpm"
	command -v ansible-galaxy >/dev/null || skip_outside_ci "needs ansible-galaxy (ansible-core)"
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
		# The collection, as ansible-galaxy installs the release's.
		assert_collection_installed "$root" "$DIST/mymac-fleet-$VERSION.tar.gz" "$VERSION"
	done
}

@test "the Windows .zip holds mymac.exe, README.md, the user's pages, LICENSE and NOTICES" {
	local zip="$DIST/mymac-$VERSION-windows-x86_64.zip"
	[ "$(cmake -E tar tf "$zip" | grep -v '/$' | LC_ALL=C sort)" = "$({ printf 'LICENSE\nNOTICES\nREADME.md\nmymac.exe\n'; pages ""; } | LC_ALL=C sort)" ]
	cd "$BATS_TEST_TMPDIR"
	cmake -E tar xf "$zip"
	assert_pages .
	cmp LICENSE "$SOURCE/LICENSE"
	[ "$(head -c 2 mymac.exe)" = MZ ]
}

@test "the macOS .tar.gz holds the universal binary, the manual page, README.md, the user's pages, LICENSE and NOTICES" {
	local dir="mymac-$VERSION-macos-universal"
	local tarball="$DIST/$dir.tar.gz"
	# Owned by root, the program executable and the rest only readable.
	local page
	[ "$(tar tvzf "$tarball" | awk '{ print $1, $2, $NF }' | LC_ALL=C sort -k 3)" = "$({ printf '%s\n' \
	    "-rw-r--r-- root/root $dir/LICENSE" \
	    "-rw-r--r-- root/root $dir/NOTICES" \
	    "-rw-r--r-- root/root $dir/README.md" \
	    "drwxr-xr-x root/root $dir/docs/" \
	    "-rwxr-xr-x root/root $dir/mymac" \
	    "-rw-r--r-- root/root $dir/mymac.1"
	    for page in $(pages "$dir/"); do echo "-rw-r--r-- root/root $page"; done; } |
	    LC_ALL=C sort -k 3)" ]
	cd "$BATS_TEST_TMPDIR"
	tar xzf "$tarball"
	cmp "$dir/mymac.1" "$SOURCE/man/mymac.1"
	assert_pages "$dir"
	cmp "$dir/LICENSE" "$SOURCE/LICENSE"
	head -n 1 "$dir/NOTICES" | grep -qx "mymac $VERSION (macos-universal): notices"
	grep -q "mymac-$VERSION.tar.gz, released beside this package" "$dir/NOTICES"
	grep -q '^LLVM libc++ and libc++abi of Zig 0\.11\.0$' "$dir/NOTICES"
	grep -q '^  Licence:  Apache-2.0 WITH LLVM-exception$' "$dir/NOTICES"
	# A universal Mach-O file: the fat header, big-endian, of 2 slices.
	[ "$(od -An -tx1 -N8 "$dir/mymac" | tr -d ' \n')" = cafebabe00000002 ]
	if command -v llvm-lipo-14 >/dev/null; then
		[ "$(llvm-lipo-14 -archs "$dir/mymac" | tr ' ' '\n' | grep . | LC_ALL=C sort | tr '\n' ' ')" = "arm64 x86_64 " ]
	else
		skip_outside_ci "needs llvm-lipo-14 (llvm-14)"
	fi
}
