# The user's pages that every package ships beside the README: each
# docs/*.md of the source tree $SOURCE, in docs/.

# Prints the path of each page under prefix $1, one a line, sorted.
pages() {
	local page
	for page in "$SOURCE"/docs/*.md; do
		[ -f "$page" ] && echo "$1docs/${page##*/}"
	done | LC_ALL=C sort
}

# Fails unless directory $1 holds the README and every page, each the
# same as the source's.
assert_pages() {
	[ -n "$(pages "")" ]
	cmp "$1/README.md" "$SOURCE/README.md"
	local page
	for page in $(pages ""); do
		cmp "$1/$page" "$SOURCE/$page"
	done
}
