#include "platform.hpp"

#include <cstring>

bool
add_interface(interface_list &list, std::string_view name,
    const unsigned char *address, std::size_t len)
{
	static const char hex[] = "0123456789ABCDEF";
	std::size_t size = len > 0 ? 3 * len - 1 : 0;

	if (!list_has_room(list, name.size() + size, 2))
		return false;
	// Room for both texts, made in one step that also puts the
	// address's hyphens there; the rest is written in place.
	std::size_t at = list.text.size();
	list.text.append(name.size() + size, '-');
	char *s = &list.text[at];
	if (!name.empty())
		std::memcpy(s, name.data(), name.size());
	list.names.push_back(static_cast<std::uint32_t>(list.ends.size()));
	list.ends.push_back(static_cast<std::uint32_t>(at + name.size()));
	if (len == 0)
		return true;

	s += name.size();
	for (std::size_t i = 0; i < len; i++, s += 3) {
		s[0] = hex[address[i] >> 4];
		s[1] = hex[address[i] & 0xf];
	}
	list.ends.push_back(static_cast<std::uint32_t>(list.text.size()));
	return true;
}
