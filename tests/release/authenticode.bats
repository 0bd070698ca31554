#!/usr/bin/env bats
# Authenticode: the Windows part of the release made by
# cmake/release/make-dist.cmake, with the dist target's own arguments
# ($MAKE_DIST_ARGS, joined by "|") and the Windows build $WINDOWS_BUILD,
# signed with a certificate of a throwaway CA that the test makes, and
# checked with osslsigncode against that CA; and build trees of the
# test's own that ask for signing, with an OpenPGP key of a GNUPGHOME of
# the test's own besides. $DIST is this build's own, unsigned, release.

load ../helpers/netns

setup_file() {
	local missing= tool
	for tool in openssl osslsigncode msiextract strace gpg make; do
		command -v "$tool" >/dev/null || missing="${missing:+$missing, }$tool"
	done
	[ -f "${WINDOWS_BUILD:-}/CPackConfig.cmake" ] ||
	    missing="${missing:+$missing, }the Windows build"
	[ -f "$DIST/SHA256SUMS" ] || missing="${missing:+$missing, }a release in $DIST"
	if [ -n "$missing" ]; then
		skip_file "needs $missing"
		return
	fi

	# A CA, and a code-signing certificate it issued, in a PKCS#12 file
	# whose password is the first line of another file.
	export CA="$BATS_FILE_TMPDIR/ca"
	mkdir -m 700 "$CA"
	(
		cd "$CA"
		openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt \
		    -subj '/CN=mymac test CA' -days 30 \
		    -addext 'basicConstraints=critical,CA:TRUE' \
		    -addext 'keyUsage=critical,keyCertSign,cRLSign'
		openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr \
		    -subj '/CN=mymac test signer'
		printf '%s\n' 'basicConstraints=CA:FALSE' \
		    'keyUsage=critical,digitalSignature' \
		    'extendedKeyUsage=codeSigning' >signer.ext
		openssl x509 -req -in signer.csr -CA ca.crt -CAkey ca.key \
		    -CAcreateserial -days 30 -extfile signer.ext -out signer.crt
		openssl rand -hex 16 | sed 's/^/pw-/' >password
		echo 'the first line alone is the password' >>password
		openssl pkcs12 -export -inkey signer.key -in signer.crt \
		    -certfile ca.crt -out signer.p12 \
		    -passout "pass:$(head -n 1 password)"
	) >/dev/null 2>&1
	# And an OpenPGP key, for the tests that sign the whole release.
	export GNUPGHOME="$BATS_FILE_TMPDIR/gpg-home" KEY
	mkdir -m 700 "$GNUPGHOME"
	gpg --batch --quiet --pinentry-mode loopback --passphrase '' --quick-gen-key \
	    'mymac authenticode test <authenticode-test@example.invalid>' ed25519 sign never 2>/dev/null
	KEY="$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')"
	# Signed after the certificate's start.
	export SOURCE_DATE_EPOCH=$(($(date +%s) + 1))
}

teardown_file() {
	[ -z "${GNUPGHOME:-}" ] || gpgconf --kill gpg-agent
}

setup() {
	skip_if_file_skipped
}

# make_windows_release DIR: the Windows part of a signed release in DIR,
# each program the make runs recorded with its arguments in DIR.execve.
make_windows_release() {
	local args
	IFS='|' read -r -a args <<<"$MAKE_DIST_ARGS"
	strace -f -qq -e trace=execve -e signal=none -s 65536 -o "$1.execve" \
	    cmake -DBUILDS="$WINDOWS_BUILD" -DDIST="$1" "${args[@]}" \
	    -DSIGN_TOOL="$(command -v osslsigncode)" \
	    -DAUTHENTICODE_PKCS12="$CA/signer.p12" \
	    -DAUTHENTICODE_PASSWORD_FILE="$CA/password" \
	    -P "$SOURCE/cmake/release/make-dist.cmake" >"$1.log" 2>&1 ||
	    { tail -n 30 "$1.log" >&2; return 1; }
}

# verify FILE: osslsigncode's check of FILE's signature against the CA.
verify() {
	osslsigncode verify -CAfile "$CA/ca.crt" -in "$1" 2>&1
}

# flip FILE OFFSET: inverts the byte at OFFSET of FILE.
flip() {
	python3 - "$1" "$2" <<-'EOF'
	import sys
	with open(sys.argv[1], "r+b") as f:
	    f.seek(int(sys.argv[2]))
	    byte = f.read(1)
	    f.seek(int(sys.argv[2]))
	    f.write(bytes([byte[0] ^ 0xFF]))
	EOF
}

@test "a signed release: mymac.exe and the MSI verify against the CA, fail after a changed byte, and come out the same twice" {
	local one="$BATS_TEST_TMPDIR/one" two="$BATS_TEST_TMPDIR/two"
	local zip="mymac-$VERSION-windows-x86_64.zip" msi="mymac-$VERSION-windows-x86_64.msi"
	make_windows_release "$one"
	[ -f "$one/$zip" ] && [ -f "$one/$msi" ]
	(cd "$one" && sha256sum --strict -c SHA256SUMS)

	mkdir "$BATS_TEST_TMPDIR/zip" "$BATS_TEST_TMPDIR/msi"
	(cd "$BATS_TEST_TMPDIR/zip" && cmake -E tar xf "$one/$zip")
	msiextract -C "$BATS_TEST_TMPDIR/msi" "$one/$msi" >/dev/null
	local exe="$BATS_TEST_TMPDIR/zip/mymac.exe" report
	# The MSI installs the .zip's signed program.
	cmp "$exe" "$BATS_TEST_TMPDIR/msi/mymac/mymac.exe"
	for file in "$exe" "$one/$msi"; do
		report="$(verify "$file")" || { echo "$report" >&2; return 1; }
		grep -q '^Signature verification: ok' <<<"$report"
		grep -q 'Message digest algorithm *: SHA256' <<<"$report"
		grep -q "Signing time: $(TZ=UTC LC_ALL=C date -d "@$SOURCE_DATE_EPOCH" '+%b %e %H:%M:%S %Y') GMT" <<<"$report"
		grep -q 'Subject: /CN=mymac test signer' <<<"$report"
	done

	# A byte of the program's code, and one of the MSI's cabinet.
	cp "$exe" "$BATS_TEST_TMPDIR/changed.exe"
	flip "$BATS_TEST_TMPDIR/changed.exe" 1100
	cp "$one/$msi" "$BATS_TEST_TMPDIR/changed.msi"
	flip "$BATS_TEST_TMPDIR/changed.msi" \
	    $(($(grep -obUa MSCF "$one/$msi" | head -n 1 | cut -d: -f1) + 200))
	for file in changed.exe changed.msi; do
		run verify "$BATS_TEST_TMPDIR/$file"
		echo "$file: $output"
		[ "$status" -ne 0 ]
		[[ "$output" == *"Signature verification: failed"* ]]
	done

	make_windows_release "$two"
	cmp "$one/$zip" "$two/$zip"
	cmp "$one/$msi" "$two/$msi"

	# The password was on no command line, in no log and in no file of
	# the build or the release; the signings were seen.
	local password
	password="$(head -n 1 "$CA/password")"
	! grep -rqF -- "$password" "$one.execve" "$one.log" "$one" "$WINDOWS_BUILD" || return 1
	[ "$(grep -c 'osslsigncode.*"-readpass", "-"' "$one.execve")" -eq 2 ]
}

@test "without a certificate the release is not signed" {
	mkdir "$BATS_TEST_TMPDIR/zip"
	(cd "$BATS_TEST_TMPDIR/zip" && cmake -E tar xf "$DIST/mymac-$VERSION-windows-x86_64.zip")
	local file
	for file in "$BATS_TEST_TMPDIR/zip/mymac.exe" "$DIST/mymac-$VERSION-windows-x86_64.msi"; do
		run verify "$file"
		echo "$output"
		[ "$status" -ne 0 ]
		grep -qiE '^(No signature found|MSI file has no signature)' <<<"$output"
	done
}

# configure_signed BUILD [ARG...]: configures a release build in BUILD
# that asks for every signature through the environment alone: the
# certificate, its password file and the OpenPGP key $KEY; its output is
# in BUILD.log.
configure_signed() {
	local build="$1"
	shift
	MYMAC_AUTHENTICODE_PKCS12="$CA/signer.p12" \
	    MYMAC_AUTHENTICODE_PASSWORD_FILE="$CA/password" \
	    MYMAC_OPENPGP_KEY="$KEY" \
	    cmake -S "$SOURCE" -B "$build" -G 'Unix Makefiles' \
	    -DBUILD_TESTING=OFF -DMYMAC_DIST=ON "$@" >"$build.log" 2>&1 ||
	    { cat "$build.log" >&2; return 1; }
}

# rebuild BUILD TARGET: the build of TARGET in a shell without the
# environment's signing variables, after a change that makes CMake
# re-configure by itself; gives run's $status and $output.
rebuild() {
	touch "$1/CMakeCache.txt"
	run env -u MYMAC_AUTHENTICODE_PKCS12 -u MYMAC_AUTHENTICODE_PASSWORD_FILE \
	    -u MYMAC_OPENPGP_KEY cmake --build "$1" --target "$2"
	[[ "$output" == *"-- Configuring done"* ]] ||
	    { echo "CMake did not re-configure: $output" >&2; return 1; }
}

@test "signing asked for by the environment alone is kept, without the password, when CMake re-configures by itself, and dist signs mymac.exe, the MSI and SHA256SUMS" {
	local build="$BATS_TEST_TMPDIR/build" password
	password="$(head -n 1 "$CA/password")"
	configure_signed "$build"
	grep -qx -- "-- mymac: the release's mymac.exe and MSI are signed with Authenticode by $CA/signer.p12" "$build.log"
	grep -qxF -- "-- mymac: SHA256SUMS will be signed with the OpenPGP key $KEY (SHA256SUMS.asc)" "$build.log"
	grep -qx "MYMAC_AUTHENTICODE_PKCS12:FILEPATH=$CA/signer.p12" "$build/CMakeCache.txt"
	grep -qx "MYMAC_AUTHENTICODE_PASSWORD_FILE:FILEPATH=$CA/password" "$build/CMakeCache.txt"
	grep -qx "MYMAC_OPENPGP_KEY:STRING=$KEY" "$build/CMakeCache.txt"

	rebuild "$build" mymac
	[ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
	grep -qx -- "-- mymac: the release's mymac.exe and MSI are signed with Authenticode by $CA/signer.p12" <<<"$output"
	grep -qxF -- "-- mymac: SHA256SUMS will be signed with the OpenPGP key $KEY (SHA256SUMS.asc)" <<<"$output"
	[[ "$output" != *"CMake Warning"* ]] || { echo "$output" >&2; return 1; }
	! grep -qF -- "$password" <<<"$output" || return 1
	! grep -rqF -- "$password" "$build" || return 1

	# The dist target's own command, as make runs it, on the Windows
	# build alone: every other build's packages would add a minute and
	# nothing to what is signed.
	local command
	command="$(make -s -n --no-print-directory -C "$build" -f CMakeFiles/dist.dir/build.make CMakeFiles/dist |
	    grep -F make-dist.cmake)"
	[[ "$command" == *'"-DBUILDS='* ]] || { echo "$command" >&2; return 1; }
	command="$(sed -E "s|\"-DBUILDS=[^\"]*\"|-DBUILDS=$WINDOWS_BUILD|" <<<"$command")"
	run sh -c "$command"
	[ "$status" -eq 0 ] || { echo "$output" | tail -n 30 >&2; return 1; }

	local dist="$build/dist" report file
	mkdir "$BATS_TEST_TMPDIR/zip"
	(cd "$BATS_TEST_TMPDIR/zip" && cmake -E tar xf "$dist/mymac-$VERSION-windows-x86_64.zip")
	for file in "$BATS_TEST_TMPDIR/zip/mymac.exe" "$dist/mymac-$VERSION-windows-x86_64.msi"; do
		report="$(verify "$file")" || { echo "$report" >&2; return 1; }
		grep -q '^Signature verification: ok' <<<"$report"
	done
	gpg --batch --verify "$dist/SHA256SUMS.asc" "$dist/SHA256SUMS"

	# Emptied in a shell without the variables, the entries sign nothing.
	env -u MYMAC_AUTHENTICODE_PKCS12 -u MYMAC_AUTHENTICODE_PASSWORD_FILE \
	    -u MYMAC_OPENPGP_KEY cmake -DMYMAC_AUTHENTICODE_PKCS12= \
	    -DMYMAC_AUTHENTICODE_PASSWORD_FILE= -DMYMAC_OPENPGP_KEY= "$build" >"$build.log" 2>&1
	grep -qx -- "-- mymac: the release is not signed: MYMAC_AUTHENTICODE_PKCS12 names no certificate" "$build.log"
	grep -qx -- "-- mymac: SHA256SUMS will not be signed: MYMAC_OPENPGP_KEY names no OpenPGP key" "$build.log"
	! grep -rqF --exclude-dir=dist -- "$CA/signer.p12" "$build" || return 1
}

@test "once signing is asked for, dist fails naming what it lacks, also after CMake re-configures by itself" {
	# The tools are links to the real ones, named in the cache.
	local bin="$BATS_TEST_TMPDIR/bin" build="$BATS_TEST_TMPDIR/build"
	mkdir "$bin"
	ln -s "$(command -v osslsigncode)" "$bin/osslsigncode"
	ln -s "$(command -v gpg)" "$bin/gpg"
	cp "$CA/signer.p12" "$CA/password" "$BATS_TEST_TMPDIR/"
	CA="$BATS_TEST_TMPDIR" configure_signed "$build" \
	    -DMYMAC_OSSLSIGNCODE="$bin/osslsigncode" -DMYMAC_GPG="$bin/gpg"
	[[ "$(cat "$build.log")" != *"CMake Warning"* ]] || { cat "$build.log" >&2; return 1; }
	# Kept, or the dist below would be a whole release, unsigned.
	grep -qx "MYMAC_AUTHENTICODE_PKCS12:FILEPATH=$BATS_TEST_TMPDIR/signer.p12" "$build/CMakeCache.txt"
	grep -qx "MYMAC_OPENPGP_KEY:STRING=$KEY" "$build/CMakeCache.txt"

	# Everything signing needs is taken away, and osslsigncode becomes
	# Debian 12's own, which cannot read a password from a pipe.
	rm "$BATS_TEST_TMPDIR/signer.p12" "$BATS_TEST_TMPDIR/password" "$bin/gpg" "$bin/osslsigncode"
	printf '#!/bin/sh\necho "osslsigncode 2.5, using:"\n' >"$bin/osslsigncode"
	chmod +x "$bin/osslsigncode"
	local needs="the PKCS#12 file $BATS_TEST_TMPDIR/signer.p12 (MYMAC_AUTHENTICODE_PKCS12), the password file $BATS_TEST_TMPDIR/password (MYMAC_AUTHENTICODE_PASSWORD_FILE), osslsigncode >= 2.9 ($bin/osslsigncode is 2.5), gpg (to sign SHA256SUMS)"
	rebuild "$build" dist
	[ "$status" -ne 0 ]
	grep -qxF -- "dist needs $needs" <<<"$output" || { echo "$output" >&2; return 1; }
	[ ! -e "$build/dist" ]
	# Configuring warned, in lines that CMake wraps.
	local log
	log="$(tr -s ' \n' '  ' <<<"$output")"
	[[ "$log" == *"mymac: dist cannot sign the release as asked, and fails until it has: $needs"* ]] ||
	    { echo "$output" >&2; return 1; }
}
