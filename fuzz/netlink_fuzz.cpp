// Feeds arbitrary bytes to the link dump parser as datagrams from the
// kernel. The first byte chooses where the input splits into two
// datagrams, so that state carried between them is exercised too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <linux/netlink.h>

#include "platform/netlink_linux.hpp"

namespace {

// Each datagram gets a buffer of its own size, so that AddressSanitizer
// reports a read even one byte past its end, as a read past the socket's
// buffer would be; a guard page would also slow every run with two system
// calls and miss a read before the start. malloc aligns the buffer for
// netlink headers, which the input, one byte into libFuzzer's copy, is
// not. Since malloc(0) gives a byte that can be read, an empty datagram is
// passed as the end of a buffer instead.
static_assert(alignof(nlmsghdr) <= alignof(std::max_align_t));

bool
feed(link_dump &d, const std::uint8_t *data, std::size_t size)
{
	const std::size_t n = size != 0 ? size : alignof(std::max_align_t);
	std::unique_ptr<unsigned char, decltype(&std::free)> buf(
	    static_cast<unsigned char *>(std::malloc(n)), &std::free);
	if (buf == nullptr)
		__builtin_trap();
	std::memcpy(buf.get(), data, size);
	return parse_link_dump(d, buf.get() + n - size, size);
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
