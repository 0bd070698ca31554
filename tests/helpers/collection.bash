# The Ansible collection mymac.fleet as the .deb and the .rpm install it.

# Where ansible-core looks for collections with no configuration.
COLLECTIONS=/usr/share/ansible/collections

# assert_collection_installed ROOT ARTIFACT VERSION: fails unless
# ROOT$COLLECTIONS holds mymac.fleet VERSION, file for file and mode for
# mode as `ansible-galaxy collection install ARTIFACT` lays it out (which
# checks each file against FILES.json), and ansible-galaxy finds it there.
assert_collection_installed() {
	local root="$1" artifact="$2" version="$3"
	local scratch="$BATS_TEST_TMPDIR/collection-scratch"
	rm -rf "$scratch"
	ansible-galaxy collection install --offline "$artifact" -p "$scratch" >"$scratch.log" 2>&1 ||
	    { cat "$scratch.log" >&2; return 1; }
	local want="$scratch/ansible_collections/mymac/fleet"
	local got="$root$COLLECTIONS/ansible_collections/mymac/fleet"
	[ -f "$got/MANIFEST.json" ] && [ -f "$got/FILES.json" ]
	diff -r "$want" "$got"
	[ "$(cd "$got" && find . -printf '%m %y %p\n' | LC_ALL=C sort)" = "$(cd "$want" && find . -printf '%m %y %p\n' | LC_ALL=C sort)" ]
	[ "$(ANSIBLE_COLLECTIONS_PATH="$root$COLLECTIONS" ansible-galaxy collection list mymac.fleet --format json 2>/dev/null)" = "{\"$root$COLLECTIONS/ansible_collections\": {\"mymac.fleet\": {\"version\": \"$version\"}}}" ]
}

# collection_files ARTIFACT PREFIX [files]: prints the paths that
# installing ARTIFACT makes in the collection's directory, each after
# PREFIX, one a line; with "files", not the directories.
collection_files() {
	local artifact="$1" prefix="$2" only="${3:-}"
	if [ "$only" = files ]; then
		tar tvzf "$artifact" | awk '$1 !~ /^d/ { print $6 }'
	else
		tar tzf "$artifact"
	fi | sed -e 's|/$||' -e "s|^|$prefix|"
}
