#include "netlink_linux.hpp"

#include <cerrno>
#include <cstring>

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

bool
parse_link(link_dump &d, const nlmsghdr *nh)
{
	if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
		return failed(d, EPROTO);
	const auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(nh));
	net_interface ifc;

	int len = static_cast<int>(IFLA_PAYLOAD(nh));
	for (const rtattr *rta = IFLA_RTA(ifi); RTA_OK(rta, len);
	    rta = RTA_NEXT(rta, len)) {
		const auto *data = static_cast<const char *>(RTA_DATA(rta));
		std::size_t size = RTA_PAYLOAD(rta);

		switch (rta->rta_type) {
		case IFLA_IFNAME:
			ifc.name.assign(data, strnlen(data, size));
			break;
		case IFLA_ADDRESS:
			// Loopback's all-zero address is not a hardware
			// address.
			if (size > 0 && ifi->ifi_type != ARPHRD_LOOPBACK)
				ifc.addresses.push_back(format_hardware_address(
				    reinterpret_cast<const unsigned char *>(data),
				    size));
			break;
		}
	}
	// An attribute that runs past its message, or is shorter than its
	// own header, ends the walk early: the message is malformed.
	if (len > 0)
		return failed(d, EPROTO);
	d.interfaces.push_back(std::move(ifc));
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
