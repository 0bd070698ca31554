#!/usr/bin/env bats
# SHA256SUMS.asc. The dist target's script, $MAKE_DIST, runs again on
# this build's Windows tree (in $BUILD, built by the dist test) into
# directories of the test's own, with throwaway Ed25519 keys in a
# GNUPGHOME of the test's own, and its signature is checked the way a
# user checks a download: gpgv with a keyring of that one public key,
# then sha256sum -c. Every build's packages would add a minute to each
# of its eight runs, and nothing to what is signed. $SOURCE is the source
# tree; $MAKE_DIST_ARGS are the dist target's own arguments, joined by
# "|", and $DIST_MISSING what it lacks here, if anything.

load ../helpers/netns

# make_key NAME [CREATED [PASSPHRASE [EXPIRES]]]: makes a signing-only
# Ed25519 key for NAME, made at the time CREATED (now if empty), valid
# until EXPIRES (for ever if empty), and prints its fingerprint.
make_key() {
	local uid="$1 <$(tr ' ' - <<<"$1")@example.invalid>" clock=()
	local expires=never
	[ -z "${2:-}" ] || clock=(--faked-system-time "$2!")
	[ -z "${4:-}" ] || expires="seconds=$(($4 - $2))"
	gpg --batch --quiet "${clock[@]}" --pinentry-mode loopback \
	    --passphrase "${3:-}" --quick-gen-key "$uid" ed25519 sign "$expires" 2>/dev/null
	gpg --batch --with-colons --list-secret-keys "=$uid" |
	    awk -F: '$1 == "fpr" { print $10; exit }'
}

# keygrip FINGERPRINT: the keygrip of that key, which names the file of
# its secret in private-keys-v1.d.
keygrip() {
	gpg --batch --with-colons --with-keygrip --list-secret-keys "$1" |
	    awk -F: '$1 == "grp" { print $10; exit }'
}

setup_file() {
	local why= tool
	for tool in gpg gpgv gpg-connect-agent gpgconf strace git; do
		command -v "$tool" >/dev/null || why="$why, $tool"
	done
	[ -x /usr/lib/gnupg/gpg-preset-passphrase ] ||
		why="$why, gpg-preset-passphrase (gpg-agent)"
	if [ -n "$why" ]; then
		why="needs ${why#, }"
	elif [ -n "${DIST_MISSING:-}" ]; then
		why="dist needs $DIST_MISSING"
	elif [ ! -f "$BUILD/windows/CPackConfig.cmake" ]; then
		why="no Windows build in $BUILD (the dist test made none)"
	fi
	if [ -n "$why" ]; then
		skip_file "$why"
		return
	fi

	export GNUPGHOME="$BATS_FILE_TMPDIR/gpg-home"
	mkdir -m 700 "$GNUPGHOME"
	# No pinentry: a passphrase comes from gpg-agent's cache or not at all.
	printf '%s\n' 'pinentry-program /bin/false' allow-preset-passphrase \
	    >"$GNUPGHOME/gpg-agent.conf"
	export EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$SOURCE" log -1 --format=%ct)}"
	# Keys made a day before the release's date: one, one with a
	# passphrase, one that has expired since the release; and one made
	# now. gpg signs with the expired one when told that the time is the
	# release's.
	export PASSPHRASE="gpg-throwaway-$RANDOM$RANDOM$RANDOM"
	export KEY LOCKED_KEY NEW_KEY EXPIRED_KEY
	local made=$((EPOCH - 86400))
	KEY="$(make_key 'mymac release test' "$made")"
	LOCKED_KEY="$(make_key 'mymac locked test' "$made" "$PASSPHRASE")"
	EXPIRED_KEY="$(make_key 'mymac expired test' "$made" '' "$(($(date +%s) - 1))")"
	NEW_KEY="$(make_key 'mymac newer test')"
	# What would give a secret away: each key's secret in the form its
	# file holds, the names of those files, an exported secret key, the
	# passphrase.
	export SECRETS="$BATS_FILE_TMPDIR/gpg-secrets"
	local key grip
	for key in "$KEY" "$LOCKED_KEY" "$EXPIRED_KEY" "$NEW_KEY"; do
		grip="$(keygrip "$key")"
		echo "$grip"
		secret_of "$GNUPGHOME/private-keys-v1.d/$grip.key"
	done >"$SECRETS"
	printf '%s\n' 'PRIVATE KEY BLOCK' "$PASSPHRASE" >>"$SECRETS"
	# Four keygrips, three secrets in the clear, two more lines, and no
	# empty line, which would match everything.
	if [ "$(grep -c . "$SECRETS")" -ne 9 ] || grep -qx '' "$SECRETS"; then
		echo "the keys' secrets were not found in their files" >&2
		return 1
	fi
	export START="$BATS_FILE_TMPDIR/gpg-start"
	touch "$START"
}

teardown_file() {
	[ -z "${GNUPGHOME:-}" ] || gpgconf --kill gpg-agent
}

setup() {
	skip_if_file_skipped
	# The passphrase that making the key left in gpg-agent's cache, or
	# that a test preset, is forgotten.
	gpg-connect-agent reloadagent /bye >/dev/null
}

# secret_of FILE: the secret scalar that gpg-agent's key FILE holds, in
# hex, as it holds it.
secret_of() {
	grep -ao '(d #[0-9A-Fa-f]*#)' "$1" | tr -dc '0-9A-Fa-f\n' | sed 's/^d//'
}

# make_dist DIR KEY [WRAPPER...]: runs make-dist into DIR, signing with
# KEY (none if empty), under WRAPPER if given, without the test's own
# secrets in its environment; bats' run gives $status and $output. Then
# checks that neither the output nor any file written into the source
# or the build tree gives a secret away.
make_dist() {
	local dir="$1" key="$2" args
	shift 2
	IFS='|' read -r -a args <<<"$MAKE_DIST_ARGS"
	run env -u PASSPHRASE -u SECRETS "$@" cmake -DBUILDS="$BUILD/windows" \
	    -DDIST="$dir" "${args[@]}" \
	    -DOPENPGP_KEY="$key" -DGPG="$(command -v gpg)" -P "$MAKE_DIST"
	if grep -qiF -f "$SECRETS" <<<"$output"; then
		echo "make-dist printed a secret" >&2
		return 1
	fi
	local trees=("$SOURCE") found
	[[ "$BUILD/" == "$SOURCE/"* ]] || trees+=("$BUILD")
	found="$(find "${trees[@]}" -newer "$START" \( -name private-keys-v1.d \
	    -o -name openpgp-revocs.d -o -name '*.kbx' -o -name '*.key' \
	    -o -name pubring.gpg -o -name secring.gpg -o -name trustdb.gpg \
	    -o -name random_seed -o -name 'S.gpg-agent*' -o -name '*.rev' \) -print)"
	found="$found$(find "${trees[@]}" -newer "$START" -type f -print0 |
	    xargs -0 -r grep -liF -f "$SECRETS" || true)"
	if [ -n "$found" ]; then
		echo "key material written: $found" >&2
		return 1
	fi
}

# verify KEY DIR: gpgv with a keyring of KEY's public key alone, and no
# other keyring, on DIR's SHA256SUMS.asc; gives run's $status and
# $output, with gpgv's status lines.
verify() {
	local keyring="$BATS_TEST_TMPDIR/gpg-keyring-$1.gpg"
	[ -f "$keyring" ] || gpg --batch --export "$1" >"$keyring"
	mkdir -p "$BATS_TEST_TMPDIR/gpg-empty-home"
	run env GNUPGHOME="$BATS_TEST_TMPDIR/gpg-empty-home" gpgv --status-fd 1 \
	    --keyring "$keyring" "$2/SHA256SUMS.asc" "$2/SHA256SUMS"
}

# flip FILE: changes one bit of FILE's middle byte.
flip() {
	local at byte
	at=$(($(stat -c %s "$1") / 2))
	byte="$(od -An -tu1 -j "$at" -N 1 "$1" | tr -d ' ')"
	printf "\\$(printf %03o $((byte ^ 1)))" |
	    dd of="$1" bs=1 seek="$at" conv=notrunc 2>/dev/null
}

@test "a release signed with a key carries SHA256SUMS.asc, which gpgv accepts with that public key alone, dated by the release and the same at each run" {
	local dist="$BATS_TEST_TMPDIR/gpg-dist"
	make_dist "$dist" "$KEY"
	[ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
	[[ "$output" == *"SHA256SUMS.asc: signed with $KEY, dated by the epoch $EPOCH"* ]]
	# SHA256SUMS lists every file but itself and its signature.
	[ "$(awk '{ print $2 }' "$dist/SHA256SUMS")" = "$(cd "$dist" && ls | LC_ALL=C sort | grep -vx -e SHA256SUMS -e SHA256SUMS.asc)" ]
	[ "$(awk '{ print $2 }' "$dist/SHA256SUMS" | wc -l)" -ge 3 ]
	[ "$(head -n 1 "$dist/SHA256SUMS.asc")" = "-----BEGIN PGP SIGNATURE-----" ]

	verify "$KEY" "$dist"
	[ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
	# VALIDSIG's fields: the key, the day, the time of the signature.
	[[ "$output" == *"[GNUPG:] VALIDSIG $KEY $(date -u -d "@$EPOCH" +%F) $EPOCH "* ]]
	# A keyring of another key refuses it.
	verify "$NEW_KEY" "$dist"
	[ "$status" -ne 0 ]
	[[ "$output" == *"[GNUPG:] NO_PUBKEY "* ]]

	# A changed byte in SHA256SUMS fails gpgv.
	local copy="$BATS_TEST_TMPDIR/gpg-copy"
	cp -r "$dist" "$copy"
	flip "$copy/SHA256SUMS"
	verify "$KEY" "$copy"
	[ "$status" -eq 1 ]
	[[ "$output" == *"[GNUPG:] BADSIG ${KEY: -16} "* ]]
	# A changed byte in any file SHA256SUMS lists passes gpgv and fails
	# sha256sum -c, which names it.
	local name
	for name in $(awk '{ print $2 }' "$dist/SHA256SUMS"); do
		rm -rf "$copy"
		cp -r "$dist" "$copy"
		flip "$copy/$name"
		verify "$KEY" "$copy"
		[ "$status" -eq 0 ]
		run sh -c 'cd "$1" && sha256sum -c SHA256SUMS' sh "$copy"
		[ "$status" -ne 0 ]
		[[ "$output" == *"$name: FAILED"* ]] || { echo "$name: $output" >&2; return 1; }
	done

	# Made again, the release and its signature are the same, byte for byte.
	make_dist "$BATS_TEST_TMPDIR/gpg-dist-again" "$KEY"
	[ "$status" -eq 0 ]
	for name in $(cd "$dist" && ls); do
		cmp "$dist/$name" "$BATS_TEST_TMPDIR/gpg-dist-again/$name"
	done
}

@test "a key made after the release's date signs at the current time, and gpgv accepts that" {
	local dist="$BATS_TEST_TMPDIR/gpg-dist" before
	before="$(date +%s)"
	make_dist "$dist" "$NEW_KEY"
	[ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
	[[ "$output" == *"SHA256SUMS.asc: signed with $NEW_KEY, at the current time, since it was made after the epoch $EPOCH"* ]]
	verify "$NEW_KEY" "$dist"
	[ "$status" -eq 0 ]
	local made
	made="$(sed -n 's/^\[GNUPG:\] VALIDSIG [^ ]* [^ ]* \([0-9]*\) .*/\1/p' <<<"$output")"
	[ "$made" -ge "$before" ]
}

@test "a key with a passphrase signs with the one gpg-agent holds, which reaches no command line, environment or log" {
	/usr/lib/gnupg/gpg-preset-passphrase --preset "$(keygrip "$LOCKED_KEY")" <<<"$PASSPHRASE"
	local dist="$BATS_TEST_TMPDIR/gpg-dist" calls="$BATS_TEST_TMPDIR/gpg-calls"
	make_dist "$dist" "$LOCKED_KEY" strace -f -qq -v -s 65536 -e trace=execve -e signal=none -o "$calls"
	[ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
	verify "$LOCKED_KEY" "$dist"
	[ "$status" -eq 0 ]
	# gpg ran and signed, and was given no passphrase.
	grep -q 'execve("[^"]*/gpg", \[.*"--detach-sign"' "$calls"
	if grep -qF -e "$PASSPHRASE" -e '--passphrase' "$calls"; then
		echo "a passphrase was passed on" >&2
		return 1
	fi
}

@test "without a key no SHA256SUMS.asc is made, and none is left from an earlier release" {
	local dist="$BATS_TEST_TMPDIR/gpg-dist"
	mkdir "$dist"
	echo stale >"$dist/SHA256SUMS.asc"
	make_dist "$dist" ""
	[ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
	[ -f "$dist/SHA256SUMS" ]
	[ ! -e "$dist/SHA256SUMS.asc" ]
	[[ "$output" != *SHA256SUMS.asc* ]]
}

@test "a named key that cannot sign fails dist with one message naming why, leaving no SHA256SUMS.asc" {
	local cases=(
		"nobody@example.invalid|gpg's keyring holds no secret key of that name"
		"$EXPIRED_KEY|it has no signing key that can sign now (expired, revoked or offline)"
		"mymac|it names 4 keys: name one by its fingerprint"
		"$LOCKED_KEY|signing failed: No pinentry"
	)
	local case key why dist n=0 log
	for case in "${cases[@]}"; do
		key="${case%%|*}"
		why="${case#*|}"
		n=$((n + 1))
		dist="$BATS_TEST_TMPDIR/gpg-dist-$n"
		mkdir "$dist"
		echo stale >"$dist/SHA256SUMS.asc"
		make_dist "$dist" "$key"
		[ "$status" -ne 0 ] || { echo "$key: signed" >&2; return 1; }
		# CMake wraps the message's lines.
		log="$(tr -s ' \n' '  ' <<<"$output")"
		[[ "$log" == *"cannot sign SHA256SUMS with the OpenPGP key $key: $why"* ]] ||
			{ echo "$key: $output" >&2; return 1; }
		[ "$(grep -c 'CMake Error' <<<"$output")" -eq 1 ]
		[ -f "$dist/SHA256SUMS" ]
		[ ! -e "$dist/SHA256SUMS.asc" ]
	done
}
