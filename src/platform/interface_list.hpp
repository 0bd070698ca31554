// The interface list: what a host's listing gives the run. The texts lie
// back to back in one string, so that an interface costs no allocation of
// its own; every host's listing fills it through add_interface and
// add_address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The host's interfaces in the host's order, each with its name and the
// text of each of its addresses, in order.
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
