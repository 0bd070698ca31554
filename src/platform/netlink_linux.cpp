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
	const char *p = static_cast<const char *>(NLMSG_DATA(nh)) +
	    NLMSG_ALIGN(sizeof(ifinfomsg));
	const std::size_t total = IFLA_PAYLOAD(nh);
	if (total < sizeof(rtattr))
		return total == 0;
	// The last place where an attribute's header fits.
	const std::size_t last = total - sizeof(rtattr);
	std::size_t at = 0;
	std::size_t len = 0;

	// Each length is checked against the header, since a shorter one
	// could hold the walk in place. A length that runs past the message
	// takes the walk past its end, which the test after the loop finds;
	// only the two attributes read are checked for that on the way.
	while (at <= last) {
		const auto *rta = reinterpret_cast<const rtattr *>(p + at);
		len = rta->rta_len;
		if (len < sizeof(rtattr))
			return false;
		// The two read, IFLA_ADDRESS and IFLA_IFNAME, are numbered 1
		// and 3: one comparison passes over nearly all the others.
		if (rta->rta_type <= IFLA_IFNAME) {
			if (len > total - at)
				return false;
			const char *data = p + at + RTA_LENGTH(0);
			std::size_t size = len - RTA_LENGTH(0);
			if (rta->rta_type == IFLA_IFNAME) {
				a.name = {data, strnlen(data, size)};
			} else if (rta->rta_type == IFLA_ADDRESS) {
				a.address =
				    reinterpret_cast<const unsigned char *>(data);
				a.address_size = size;
			}
		}
		at += RTA_ALIGN(len);
	}
	// Whole when the attributes end with the message, the last perhaps
	// without its padding; a few bytes left over are not an attribute.
	return at == total ||
	    (at > total && at - RTA_ALIGN(len) + len <= total);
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
