#include "netlink_linux.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace {

bool
failed(link_dump &d, int error)
{
	d.error = error;
	return false;
}

// The kernel sends errors negated; anything but a plain negative errno is
// a malformed reply.
bool
kernel_failed(link_dump &d, int negated)
{
	return failed(d, negated < 0 && negated > -4096 ? -negated : EPROTO);
}

// Where a link message's name and hardware address lie. The kernel sends
// one of each; of several, the last counts.
struct link_attributes {
	std::string_view name;
	const unsigned char *address = nullptr;
	std::size_t address_size = 0;
};

// Walks the attributes of link message `nh` once, noting where the two
// it reads lie and skipping the rest. False when one runs past the
// message or is shorter than its own header.
bool
find_link_attributes(const nlmsghdr *nh, link_attributes &a)
{
	const auto *rta = reinterpret_cast<const rtattr *>(
	    static_cast<const char *>(NLMSG_DATA(nh)) +
	    NLMSG_ALIGN(sizeof(ifinfomsg)));
	constexpr int header = sizeof(rtattr);
	// Signed, as RTA_NEXT leaves it: a last attribute without its
	// padding takes it below zero.
	auto left = static_cast<int>(IFLA_PAYLOAD(nh));

	while (left >= header) {
		// One comparison for both ways to be malformed: a length
		// shorter than the header wraps round to a huge one.
		unsigned len = rta->rta_len;
		if (len - header > static_cast<unsigned>(left - header))
			return false;
		// The two read, IFLA_ADDRESS and IFLA_IFNAME, are numbered 1
		// and 3: one comparison passes over nearly all the others.
		if (rta->rta_type <= IFLA_IFNAME) {
			const auto *data = static_cast<const char *>(RTA_DATA(rta));
			std::size_t size = RTA_PAYLOAD(rta);
			if (rta->rta_type == IFLA_IFNAME) {
				a.name = {data, strnlen(data, size)};
			} else if (rta->rta_type == IFLA_ADDRESS) {
				a.address =
				    reinterpret_cast<const unsigned char *>(data);
				a.address_size = size;
			}
		}
		left -= static_cast<int>(RTA_ALIGN(len));
		rta = reinterpret_cast<const rtattr *>(
		    reinterpret_cast<const char *>(rta) + RTA_ALIGN(len));
	}
	// A few bytes left over are not an attribute.
	return left <= 0;
}

bool
parse_link(link_dump &d, const nlmsghdr *nh)
{
	if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
		return failed(d, EPROTO);
	const auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(nh));
	link_attributes a;
	if (!find_link_attributes(nh, a))
		return failed(d, EPROTO);

	// Loopback's all-zero address is not a hardware address.
	if (ifi->ifi_type == ARPHRD_LOOPBACK)
		a.address_size = 0;
	if (!add_interface(d.interfaces, a.name, a.address, a.address_size))
		return failed(d, EOVERFLOW);
	return true;
}

} // namespace

// NLMSG_OK compares the header's unsigned length with the signed count
// that NLMSG_NEXT can take below zero; the count has to stay signed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"

bool
parse_link_dump(link_dump &d, const void *buf, std::size_t size)
{
	if (size > static_cast<std::size_t>(INT32_MAX))
		return failed(d, EMSGSIZE);
	int len = static_cast<int>(size);
	const auto *nh = static_cast<const nlmsghdr *>(buf);

	for (; NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
		if (nh->nlmsg_seq != d.seq)
			continue;
		if (nh->nlmsg_flags & NLM_F_DUMP_INTR)
			d.interrupted = true;

		switch (nh->nlmsg_type) {
		case NLMSG_DONE: {
			// A dump that failed part way says so in its DONE.
			int err = 0;
			if (nh->nlmsg_len >= NLMSG_LENGTH(sizeof(int)))
				std::memcpy(&err, NLMSG_DATA(nh), sizeof(int));
			if (err < 0)
				return kernel_failed(d, err);
			d.done = true;
			return true;
		}
		case NLMSG_ERROR: {
			if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
				return failed(d, EPROTO);
			const auto *e =
			    static_cast<const nlmsgerr *>(NLMSG_DATA(nh));
			if (e->error != 0)
				return kernel_failed(d, e->error);
			// An acknowledgement; a dump asks for none.
			break;
		}
		case RTM_NEWLINK:
			if (!parse_link(d, nh))
				return false;
			break;
		}
	}
	// Whatever is left is too short to be a message. A last message
	// without its padding leaves len below zero and is whole.
	if (len > 0)
		return failed(d, EPROTO);
	return true;
}

#pragma GCC diagnostic pop
