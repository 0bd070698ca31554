// What the run needs of the host: its network interfaces and three file
// operations. Each host has its own implementation file, chosen at build
// time. Every function that can fail returns false and sets `why` to the
// host's own text for the reason, in static storage, so that a failure
// can still be told when memory has run out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The host's interfaces in the host's order, each with its name and the
// text of each of its addresses, in order. The texts lie back to back in
// one string, so that an interface costs no allocation of its own.
struct interface_list {
	std::string text;
	// Where each text ends in `text`: an interface's name, then each of
	// its addresses, then the next interface's name.
	std::vector<std::uint32_t> ends;
	// For each interface, the index in `ends` of its name.
	std::vector<std::uint32_t> names;
};

inline std::size_t
interface_count(const interface_list &list)
{
	return list.names.size();
}

// Names and addresses are numbered together, in the order of `ends`.
inline std::string_view
list_text(const interface_list &list, std::size_t i)
{
	std::size_t begin = i == 0 ? 0 : list.ends[i - 1];
	return {list.text.data() + begin, list.ends[i] - begin};
}

inline std::string_view
interface_name(const interface_list &list, std::size_t i)
{
	return list_text(list, list.names[i]);
}

inline std::size_t
address_count(const interface_list &list, std::size_t i)
{
	std::size_t next = i + 1 < list.names.size() ? list.names[i + 1] :
	    list.ends.size();
	return next - list.names[i] - 1;
}

// The address `k` of interface `i`.
inline std::string_view
interface_address(const interface_list &list, std::size_t i, std::size_t k)
{
	return list_text(list, list.names[i] + 1 + k);
}

// Makes room for `count` interfaces, each with a name of up to 15
// characters and one 6-byte hardware address.
inline void
reserve_interfaces(interface_list &list, std::size_t count)
{
	list.text.reserve(count * (15 + 17));
	list.ends.reserve(2 * count);
	list.names.reserve(count);
}

// Whether `chars` more characters and `texts` more texts fit the list's
// 32-bit offsets.
inline bool
list_has_room(const interface_list &list, std::size_t chars,
    std::size_t texts)
{
	return chars <= UINT32_MAX - list.text.size() &&
	    texts <= UINT32_MAX - list.ends.size();
}

// Adds an interface after the others, with the text of its hardware
// address of `len` bytes at `address` unless `len` is 0, as the host
// files give it: upper-case two-digit hex groups joined by '-'. False,
// adding nothing, when the list has no room for it.
bool add_interface(interface_list &list, std::string_view name,
    const unsigned char *address, std::size_t len);

// Adds the text `address` to the last interface. False, adding nothing,
// when the list has no room for it.
inline bool
add_address(interface_list &list, std::string_view address)
{
	if (!list_has_room(list, address.size(), 1))
		return false;
	list.text.append(address);
	list.ends.push_back(static_cast<std::uint32_t>(list.text.size()));
	return true;
}

// The host's text line ending.
extern const char line_end[];

// Readies the process for a run whose failures must all be told: a
// broken standard error or a file size limit gives an error, never a
// signal that ends the process, and a closed standard stream is opened
// on the null device, so that no file of the run takes its place.
bool prepare_process(const char *&why);

// Removes the directory entry `path` if there is one, so that the name
// is free at once, also while another program holds the file open. A
// link is removed, never its target; a directory is never removed and is
// a failure. No entry at all is success.
bool remove_entry(const char *path, const char *&why);

// Lists the host's interfaces once, in the host's order, into the empty
// list `out`. A hardware address comes as upper-case two-digit hex groups
// joined by '-' (00-1A-2B-3C-4D-5E), whatever its length; an interface
// without one, loopback included, has no record for it.
bool list_interface_addresses(interface_list &out, const char *&why);

// Opens `path` for appending, creating it, writes `text` in one write and
// closes it. The file is closed on every way out. Only a regular file of
// one name is written: the open never follows a link and never waits, and
// anything else found at `path` is a failure. A file that another program
// made there since the removal is appended to.
bool append_text(const char *path, std::string_view text, const char *&why);
