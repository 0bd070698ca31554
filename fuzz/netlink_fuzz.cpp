// Feeds arbitrary bytes to the link dump parser as datagrams from the
// kernel. The first byte chooses where the input splits into two
// datagrams, so that state carried between them is exercised too.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include <linux/netlink.h>

#include "platform/netlink_linux.hpp"

namespace {

// The socket's buffer is aligned for netlink headers; so is this copy.
bool
feed(link_dump &d, const std::uint8_t *data, std::size_t size)
{
	std::unique_ptr<nlmsghdr[]> buf(
	    new nlmsghdr[size / sizeof(nlmsghdr) + 1]);
	std::memcpy(buf.get(), data, size);
	return parse_link_dump(d, buf.get(), size);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0)
		return 0;
	std::size_t split = data[0] * (size - 1) / 255;
	data++;
	size--;

	link_dump d;
	d.seq = 1;
	if (feed(d, data, split) && !d.done)
		feed(d, data + split, size - split);

	// Whatever was parsed must be well formed: every text within the
	// pool, a name no longer than an attribute, addresses in groups.
	const interface_list &list = d.interfaces;
	std::size_t end = 0;
	for (std::uint32_t e : list.ends) {
		if (e < end)
			__builtin_trap();
		end = e;
	}
	if (end != list.text.size())
		__builtin_trap();
	for (std::size_t i = 0; i < interface_count(list); i++) {
		if (interface_name(list, i).size() > 0xffff ||
		    address_count(list, i) > 1)
			__builtin_trap();
		for (std::size_t k = 0; k < address_count(list, i); k++) {
			std::string_view address = interface_address(list, i, k);
			if (address.empty() || address.size() % 3 != 2)
				__builtin_trap();
		}
	}
	return 0;
}
