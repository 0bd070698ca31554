// Feeds arbitrary bytes to the link dump parser as datagrams from the
// kernel. The first byte chooses where the input splits into two
// datagrams, so that state carried between them is exercised too.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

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

	// Whatever was parsed must be well formed.
	for (const auto &ifc : d.interfaces) {
		if (ifc.name.size() > 0xffff)
			__builtin_trap();
		for (const auto &address : ifc.addresses)
			if (address.empty() || address.size() % 3 != 2)
				__builtin_trap();
	}
	return 0;
}
