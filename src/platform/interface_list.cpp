#include "interface_list.hpp"

#include <array>
#include <cstring>

namespace {

// The two hex digits of every byte, so that a byte takes one look-up.
constexpr std::array<char, 512> hex_pairs = [] {
	const char digits[] = "0123456789ABCDEF";
	std::array<char, 512> pairs{};
	for (std::size_t i = 0; i < 256; i++) {
		pairs[2 * i] = digits[i >> 4];
		pairs[2 * i + 1] = digits[i & 0xf];
	}
	return pairs;
}();

} // namespace

bool
add_interface(interface_list &list, std::string_view name,
    const unsigned char *address, std::size_t len)
{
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
	for (std::size_t i = 0; i < len; i++, s += 3)
		std::memcpy(s, &hex_pairs[2 * std::size_t{address[i]}], 2);
	list.ends.push_back(static_cast<std::uint32_t>(list.text.size()));
	return true;
}
