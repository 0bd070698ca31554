// Linux: the interfaces from one rtnetlink link dump.

#include "interfaces.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "errors_posix.hpp"
#include "netlink_linux.hpp"

namespace {

// A dump that the kernel flags as inconsistent, because interfaces came or
// went during it, is taken again; this many dumps so flagged end the
// listing. A dump cut short by a datagram larger than the buffer does not
// count: it is taken again once, with every datagram's length asked first.
constexpr int dump_attempts = 8;

// The listing reserves room for this many interfaces up front, so that
// it need not grow and copy what it holds; beyond them it grows as any
// string does. Until used the room is only address space: the C library
// maps so large a block on its own, and the kernel backs only the pages
// written.
constexpr std::size_t reserved_interfaces = 65536;

bool
request_link_dump(int fd, std::uint32_t seq)
{
	struct {
		nlmsghdr nh;
		ifinfomsg ifi;
		rtattr ext_rta;
		std::uint32_t ext_mask;
	} req;

	std::memset(&req, 0, sizeof(req));
	req.nh.nlmsg_len = sizeof(req);
	req.nh.nlmsg_type = RTM_GETLINK;
	req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.nh.nlmsg_seq = seq;
	req.ifi.ifi_family = AF_UNSPEC;
	// Any extension mask makes the kernel walk every interface before
	// the dump and size its datagrams for the largest one. Without a
	// mask, an interface whose message does not fit in 32 KiB ends the
	// dump, on Linux 6.18 without an error: it and every interface after
	// it are missing. RTEXT_FILTER_SKIP_STATS leaves out the IPv6
	// statistics, which the kernel sums over every possible CPU for each
	// interface, and those of virtual functions. Kernels that predate the
	// flag ignore it.
	req.ext_rta.rta_type = IFLA_EXT_MASK;
	req.ext_rta.rta_len = RTA_LENGTH(sizeof(req.ext_mask));
	req.ext_mask = RTEXT_FILTER_SKIP_STATS;

	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	ssize_t n;
	do
		n = sendto(fd, &req, sizeof(req), 0,
		    reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel));
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return false;
	if (n != static_cast<ssize_t>(sizeof(req))) {
		errno = EPROTO;
		return false;
	}
	return true;
}

// A receive buffer, aligned for netlink headers and left uninitialised.
struct buffer {
	std::unique_ptr<nlmsghdr[]> data;
	std::size_t size = 0;	// in bytes

	void reserve(std::size_t bytes)
	{
		std::size_t n = (bytes + sizeof(nlmsghdr) - 1) / sizeof(nlmsghdr);
		// Not make_unique, which would zero what the kernel overwrites.
		data.reset(new nlmsghdr[n]); // NOLINT(modernize-make-unique)
		size = n * sizeof(nlmsghdr);
	}
};

// The whole length of the next datagram, which stays to be received, or
// -1 with errno set.
ssize_t
next_length(int fd)
{
	msghdr msg{};
	ssize_t n;

	do
		n = recvmsg(fd, &msg, MSG_PEEK | MSG_TRUNC);
	while (n < 0 && errno == EINTR);
	return n;
}

// Receives one datagram into buf. Returns its whole length, which is
// larger than buf when it did not fit and was cut, 0 for a datagram not
// sent by the kernel, or -1 with errno set.
ssize_t
receive(int fd, buffer &buf)
{
	sockaddr_nl from{};
	iovec iov{};
	msghdr msg{};
	ssize_t n;

	iov.iov_base = buf.data.get();
	iov.iov_len = buf.size;
	msg.msg_name = &from;
	msg.msg_namelen = sizeof(from);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	// With MSG_TRUNC a netlink socket returns a datagram's real length
	// also when only its start fit.
	do
		n = recvmsg(fd, &msg, MSG_TRUNC);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return -1;
	if (msg.msg_namelen != sizeof(from) || from.nl_family != AF_NETLINK ||
	    from.nl_pid != 0)
		return 0;
	return n;
}

// Takes the dump once into d. With `fit`, buf first grows to each
// datagram's length. Without, a datagram larger than buf is not parsed:
// d stays unfinished, to be taken again with `fit`. The kernel sizes a
// dump's datagrams by its largest interface, so a later datagram of the
// same dump can be larger still than the first that did not fit.
bool
dump_links(int fd, buffer &buf, bool fit, link_dump &d, const char *&why)
{
	if (!request_link_dump(fd, d.seq))
		return failed(why, errno);
	while (!d.done) {
		if (fit) {
			ssize_t next = next_length(fd);
			if (next < 0)
				return failed(why, errno);
			if (static_cast<std::size_t>(next) > buf.size)
				buf.reserve(static_cast<std::size_t>(next));
		}
		ssize_t n = receive(fd, buf);
		if (n < 0)
			return failed(why, errno);
		auto size = static_cast<std::size_t>(n);
		if (size > buf.size) {
			if (!fit)
				return true;
			why = "a reply did not fit the buffer made for it";
			return false;
		}
		if (!parse_link_dump(d, buf.data.get(), size))
			return failed(why, d.error);
	}
	return true;
}

} // namespace

bool
list_interface_addresses(interface_list &out, const char *&why)
{
	// 32 KiB is the most the kernel puts in one dump datagram unless a
	// single interface needs more.
	buffer buf;
	buf.reserve(32768);

	link_dump d;
	bool fit = false;
	int flagged = 0;
	for (std::uint32_t seq = 1;; seq++) {
		d = link_dump{};
		d.seq = seq;
		reserve_interfaces(d.interfaces, reserved_interfaces);
		// Each dump on a socket of its own: the kernel still holds the
		// rest of a dump abandoned for a datagram too large.
		int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC,
		    NETLINK_ROUTE);
		if (fd < 0)
			return failed(why, errno);
		bool taken = dump_links(fd, buf, fit, d, why);
		close(fd);
		if (!taken)
			return false;
		if (!d.done) {
			// Cut short, which only a dump without `fit` can be.
			fit = true;
			continue;
		}
		if (!d.interrupted)
			break;
		if (++flagged == dump_attempts) {
			why = "interfaces kept changing while being listed";
			return false;
		}
	}
	out = std::move(d.interfaces);
	return true;
}
