#!/usr/bin/env bats
# tests/setup ($SOURCE/tests/setup) run as root in scratch roots whose
# only APT source is a local mirror: a copy-on-write overlay of this
# machine's own root, in a mount and network namespace of its own, with
# the installed osslsigncode recorded as bookworm's 2.5,
# APT::Install-Recommends=0, and the machine's
# sources replaced by the case's own. The mirrors are file: repositories
# that the test makes and signs, holding stand-ins for osslsigncode: 2.5
# in bookworm, 2.9 in bookworm-backports. No network is reached: a
# source that names Debian's archive fails to update.

load ../helpers/netns

setup_file() {
	local why= tool
	[ "$(id -u)" -eq 0 ] || why=", root"
	for tool in unshare chroot setpriv gpg dpkg-deb dpkg-scanpackages apt-get; do
		command -v "$tool" >/dev/null || why="$why, $tool"
	done
	[ -r /etc/debian_version ] || why="$why, Debian"
	if [ -n "$why" ]; then
		skip_file "needs ${why#, }"
		return
	fi

	export SRV="$BATS_FILE_TMPDIR/srv" ARCH
	ARCH="$(dpkg --print-architecture)"
	local gnupg="$BATS_FILE_TMPDIR/gnupg" debs="$BATS_FILE_TMPDIR/debs"
	mkdir -m 700 "$gnupg"
	mkdir -p "$SRV/keyrings" "$debs"
	gpg --homedir "$gnupg" --batch --quiet --pinentry-mode loopback \
	    --passphrase '' --quick-gen-key 'mymac test mirror <mirror@example.invalid>' \
	    ed25519 sign never 2>/dev/null
	gpg --homedir "$gnupg" --batch --export >"$SRV/keyrings/mirror.gpg"
	gpg --homedir "$gnupg" --batch --armor --export >"$BATS_FILE_TMPDIR/mirror.asc"

	local version
	for version in 2.5-4 2.9-1~bpo12+1; do
		mkdir -p "$debs/$version/DEBIAN"
		printf '%s\n' 'Package: osslsigncode' "Version: $version" \
		    "Architecture: $ARCH" 'Maintainer: mymac tests <tests@example.invalid>' \
		    'Description: stand-in for the test of tests/setup' \
		    >"$debs/$version/DEBIAN/control"
		dpkg-deb --root-owner-group -b "$debs/$version" \
		    "$debs/osslsigncode_${version}_$ARCH.deb" >/dev/null
	done
	# full: both suites; bare: no backports, as a mirror of bookworm
	# alone or a partial snapshot; old: backports without osslsigncode.
	make_suite full bookworm "$debs/osslsigncode_2.5-4_$ARCH.deb"
	make_suite full bookworm-backports "$debs/osslsigncode_2.9-1~bpo12+1_$ARCH.deb"
	make_suite bare bookworm "$debs/osslsigncode_2.5-4_$ARCH.deb"
	make_suite old bookworm "$debs/osslsigncode_2.5-4_$ARCH.deb"
	make_suite old bookworm-backports
	chmod -R a+rX "$SRV"
	gpgconf --homedir "$gnupg" --kill gpg-agent
}

# make_suite MIRROR SUITE [DEB...]: the suite SUITE, component main, of
# the mirror $SRV/MIRROR, holding the DEBs, its InRelease signed with
# the test's key.
make_suite() {
	local mirror="$SRV/$1" suite="$2" dists="$SRV/$1/dists/$2"
	shift 2
	mkdir -p "$dists/main/binary-$ARCH" "$mirror/pool/$suite"
	[ "$#" -eq 0 ] || cp "$@" "$mirror/pool/$suite/"
	(cd "$mirror" && dpkg-scanpackages pool/"$suite" /dev/null 2>/dev/null) \
	    >"$dists/main/binary-$ARCH/Packages"
	local packages="$dists/main/binary-$ARCH/Packages"
	{
		echo "Suite: $suite"
		echo "Codename: $suite"
		# As Debian's backports: taken only when asked for.
		[ "$suite" = bookworm ] || echo 'NotAutomatic: yes'
		echo "Architectures: $ARCH"
		echo 'Components: main'
		echo "Date: $(LC_ALL=C date -Ru)"
		echo 'SHA256:'
		echo " $(sha256sum <"$packages" | cut -d ' ' -f 1) $(stat -c %s "$packages") main/binary-$ARCH/Packages"
	} >"$dists/Release"
	gpg --homedir "$BATS_FILE_TMPDIR/gnupg" --batch --clearsign \
	    -o "$dists/InRelease" "$dists/Release"
}

setup() {
	skip_if_file_skipped
	CASE="$BATS_TEST_TMPDIR/case"
	OUT="$BATS_TEST_TMPDIR/out"
	mkdir -p "$CASE/etc/apt/sources.list.d" "$CASE/etc/apt/apt.conf.d" \
	    "$CASE/etc/apt/keyrings" "$OUT"
	cp "$SRV/keyrings/mirror.gpg" "$CASE/etc/apt/keyrings/"
	cp "$SOURCE/tests/setup" "$CASE/setup"
	printf '%s\n' 'APT::Install-Recommends "0";' \
	    'APT::Update::Pre-Invoke { "cat /etc/apt/sources.list.d/mymac-bookworm-backports.sources >/out/written 2>/dev/null || true"; };' \
	    >"$CASE/etc/apt/apt.conf.d/99-test"
}

# in_root [--as-installed] COMMAND: COMMAND run by bash in a fresh
# scratch root that holds $CASE's files instead of the machine's APT
# sources, lists and downloaded packages, and $SRV at /srv, with the
# installed osslsigncode recorded as 2.5 unless --as-installed; bats'
# run gives $status and $output. $OUT is the root's /out.
in_root() {
	local older=1
	if [ "$1" = --as-installed ]; then
		older=
		shift
	fi
	run unshare -m -n --propagation private bash -c '
		set -e
		t="$1"
		mkdir -p "$t/overlay"
		mount -t tmpfs setup-test "$t/overlay"
		mkdir "$t/overlay/upper" "$t/overlay/work" "$t/overlay/root"
		r="$t/overlay/root"
		mount -t overlay setup-test \
		    -o "lowerdir=/,upperdir=$t/overlay/upper,workdir=$t/overlay/work" "$r"
		mount --rbind /dev "$r/dev"
		mount -t proc proc "$r/proc"
		# The installed osslsigncode, if any, recorded as bookworm'"'"'s,
		# which is too old.
		[ -z "$4" ] || sed -i "/^Package: osslsigncode\$/,/^\$/s/^Version: .*/Version: 2.5-4/" \
		    "$r/var/lib/dpkg/status"
		rm -rf "$r/etc/apt/sources.list" "$r/etc/apt/sources.list.d"/*
		# The lists and downloaded packages of the machine go too: where
		# it installed osslsigncode from backports, as the first
		# tests/setup does, apt would keep those lists when the Debian
		# archive cannot be reached and install the cached package.
		find "$r/var/lib/apt/lists" "$r/var/cache/apt" -type f -delete
		tar -C "$t/case" -c . | tar -C "$r" -x --no-overwrite-dir
		mkdir -p "$r/srv" "$r/out"
		mount --bind "$2" "$r/srv"
		mount --bind "$t/out" "$r/out"
		exec chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
		    HOME=/root LC_ALL=C.UTF-8 bash -c "$3"
	' sh "$BATS_TEST_TMPDIR" "$SRV" "$*" "$older"
}

# installed: the version of osslsigncode that the last in_root left
# installed, as it printed it last.
installed() {
	tail -n 1 <<<"$output" | sed -n 's/^installed: //p'
}

@test "tests/setup writes the backports source with the URI and keyring of the machine's source for bookworm main, deb822 or one line, and installs from it" {
	# Each case's sources, and the first URI of its bookworm main.
	local inline
	inline="$(sed -e 's/^$/./' -e 's/^/ /' "$BATS_FILE_TMPDIR/mirror.asc")"
	local cases=(
		"etc/apt/sources.list.d/debian.sources|file:/srv/full|Signed-By: /etc/apt/keyrings/mirror.gpg|Types: deb
URIs: file:/srv/bare
Suites: bookworm
Components: contrib
Signed-By: /etc/apt/keyrings/mirror.gpg

Types: deb
URIs: file:/srv/full file:/srv/bare
Suites: bookworm
Components: main
Signed-By: /etc/apt/keyrings/mirror.gpg"
		"etc/apt/sources.list|file:/srv/full|Signed-By: /etc/apt/keyrings/mirror.gpg|# the mirror
# deb [signed-by=/etc/apt/keyrings/mirror.gpg] file:/srv/bare bookworm main
deb [signed-by=/etc/apt/keyrings/mirror.gpg] file:/srv/bare bookworm contrib
deb [arch=$ARCH signed-by=/etc/apt/keyrings/mirror.gpg] file:/srv/full bookworm main non-free-firmware"
		"etc/apt/sources.list.d/mirror.sources|file:/srv/full|Signed-By:
$inline|Types: deb
Enabled: no
URIs: file:/srv/bare
Suites: bookworm
Components: main
Signed-By: /etc/apt/keyrings/mirror.gpg

Types: deb
URIs: file:/srv/full
Suites: bookworm
Components: main
Signed-By:
$inline"
	)
	local case file uri keyring sources
	for case in "${cases[@]}"; do
		IFS='|' read -r -d '' file uri keyring sources <<<"$case" || true
		sources="${sources%$'\n'}"
		rm -rf "$CASE/etc/apt/sources.list" "$CASE/etc/apt/sources.list.d"/*
		printf '%s\n' "$sources" >"$CASE/$file"
		in_root '/setup && echo "installed: $(dpkg-query -W -f "\${Version}" osslsigncode)"'
		[ "$status" -eq 0 ] || { echo "$file: $output" >&2; return 1; }
		[ "$(installed)" = "2.9-1~bpo12+1" ] || { echo "$file: $output" >&2; return 1; }
		diff -u <(printf '%s\n' 'Types: deb' "URIs: $uri" 'Suites: bookworm-backports' \
		    'Components: main' "$keyring") "$OUT/written"
	done
}

@test "tests/setup takes the source for backports that the machine has, and writes none" {
	printf '%s\n' "deb [signed-by=/etc/apt/keyrings/mirror.gpg] file:/srv/full bookworm main" \
	    >"$CASE/etc/apt/sources.list"
	printf '%s\n' 'Types: deb' 'URIs: file:/srv/full' 'Suites: bookworm-backports' \
	    'Components: main' 'Signed-By: /etc/apt/keyrings/mirror.gpg' \
	    >"$CASE/etc/apt/sources.list.d/backports.sources"
	in_root '/setup && ls /etc/apt/sources.list.d &&
	    echo "installed: $(dpkg-query -W -f "\${Version}" osslsigncode)"'
	[ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
	[ "$(installed)" = "2.9-1~bpo12+1" ]
	[[ "$output" != *mymac-bookworm-backports* ]]
}

@test "where backports cannot be had, tests/setup fails and removes the source it wrote: no backports on the mirror, too old a version there, no bookworm source but Debian's unreachable archive" {
	# The machine's source, what the written source named, and what
	# tests/setup says.
	local cases=(
		"deb [signed-by=/etc/apt/keyrings/mirror.gpg] file:/srv/bare bookworm main|URIs: file:/srv/bare|"
		"deb [signed-by=/etc/apt/keyrings/mirror.gpg] file:/srv/old bookworm main|URIs: file:/srv/old|osslsigncode >= 2.9"
		"deb [signed-by=/etc/apt/keyrings/mirror.gpg] file:/srv/full bookworm contrib|URIs: http://deb.debian.org/debian|no source for bookworm main"
	)
	local case sources uri says
	for case in "${cases[@]}"; do
		IFS='|' read -r sources uri says <<<"$case"
		rm -f "$OUT/written"
		printf '%s\n' "$sources" >"$CASE/etc/apt/sources.list"
		in_root '/setup; rc=$?
		    [ ! -e /etc/apt/sources.list.d/mymac-bookworm-backports.sources ] || echo "left behind"
		    exit $rc'
		[ "$status" -ne 0 ] || { echo "$sources: $output" >&2; return 1; }
		grep -qxF "$uri" "$OUT/written" || { echo "$sources: $output" >&2; return 1; }
		[[ "$output" == *"removed /etc/apt/sources.list.d/mymac-bookworm-backports.sources"* ]]
		[[ "$output" == *"$says"* ]]
		[[ "$output" != *"left behind"* ]] || { echo "$sources: $output" >&2; return 1; }
	done
}

@test "tests/setup reports a missing /usr/bin/wine, as root and as a user" {
	printf '%s\n' "deb [signed-by=/etc/apt/keyrings/mirror.gpg] file:/srv/full bookworm main" \
	    >"$CASE/etc/apt/sources.list"
	in_root --as-installed 'rm /usr/bin/wine && /setup'
	[ "$status" -eq 1 ]
	[[ "$output" == *"tests/setup: missing after installing: /usr/bin/wine (wine)"* ]] ||
	    { echo "$output" >&2; return 1; }
	in_root --as-installed 'rm /usr/bin/wine && setpriv --reuid=65534 --regid=65534 --clear-groups /setup'
	[ "$status" -eq 1 ]
	[[ "$output" == *"tests/setup: missing: "*"/usr/bin/wine (wine)"* ]] || { echo "$output" >&2; return 1; }
}
