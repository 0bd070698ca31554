#include "ifaddrs_bsd.hpp"

#include <cstring>

namespace {

bool
is_link_level(const unsigned char *address)
{
	return address != nullptr && address[sockaddr_dl_at::len] >
	    sockaddr_dl_at::family &&
	    address[sockaddr_dl_at::family] == bsd_af_link;
}

} // namespace

bool
walk_ifaddrs(interface_list &out, const ifaddrs_entry *entries,
    std::size_t count)
{
	std::size_t links = 0;
	for (std::size_t i = 0; i < count; i++)
		if (is_link_level(entries[i].address))
			links++;
	reserve_interfaces(out, links);

	for (std::size_t i = 0; i < count; i++) {
		const unsigned char *sdl = entries[i].address;
		if (!is_link_level(sdl))
			continue;
		// The name, the address and the header's fields are read only
		// as far as the address's own length says there are bytes. An
		// sdl_nlen or sdl_alen of 0xff, which some code takes to mean
		// "unknown", never fits, since sdl_len is a byte too: such an
		// interface gets no address rather than one of guessed bytes.
		std::size_t size = sdl[sockaddr_dl_at::len];
		const unsigned char *hw = nullptr;
		std::size_t hw_len = 0;
		if (size >= sockaddr_dl_at::data &&
		    sdl[sockaddr_dl_at::type] != bsd_ift_loop) {
			std::size_t at = sockaddr_dl_at::data +
			    sdl[sockaddr_dl_at::nlen];
			std::size_t len = sdl[sockaddr_dl_at::alen];
			if (at + len <= size) {
				hw = sdl + at;
				hw_len = len;
			}
		}
		const char *name = entries[i].name != nullptr ?
		    entries[i].name : "";
		if (!add_interface(out, {name, std::strlen(name)}, hw, hw_len))
			return false;
	}
	return true;
}
