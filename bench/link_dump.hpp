// What the benchmark's floor programs share: a link dump, received one
// datagram at a time into one fixed buffer. Each floor is built twice:
// with mymac's request, and with BENCH_PLAIN_DUMP defined, with a request
// of no attributes at all. The kernel walks every interface to size the
// dump before it starts when a request carries an extension mask, while
// without RTEXT_FILTER_SKIP_STATS every message carries the interface's
// statistics, summed over every possible CPU; which costs more depends on
// the host, so the benchmark measures both.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Opens a route socket and sends the request for every link: mymac's,
// statistics skipped, or the plain one. Returns the socket, or -1.
int
request_links()
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (fd < 0)
		return -1;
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
	req.nh.nlmsg_seq = 1;
	req.ifi.ifi_family = AF_UNSPEC;
#ifdef BENCH_PLAIN_DUMP
	req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
#else
	req.ext_rta.rta_type = IFLA_EXT_MASK;
	req.ext_rta.rta_len = RTA_LENGTH(sizeof(req.ext_mask));
	req.ext_mask = RTEXT_FILTER_SKIP_STATS;
#endif
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	if (sendto(fd, &req, req.nh.nlmsg_len, 0,
	    reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) !=
	    static_cast<ssize_t>(req.nh.nlmsg_len)) {
		close(fd);
		return -1;
	}
	return fd;
}

// Receives the dump on `fd` into `buf` of `size` bytes, one receive per
// datagram, and hands each of its messages to `take` until NLMSG_DONE.
// A datagram larger than the buffer, or an error reply, is a failure.
template <class Take>
bool
receive_links(int fd, nlmsghdr *buf, std::size_t size, Take take)
{
	for (;;) {
		sockaddr_nl from{};
		iovec iov{buf, size};
		msghdr msg{};
		msg.msg_name = &from;
		msg.msg_namelen = sizeof(from);
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		ssize_t n = recvmsg(fd, &msg, MSG_TRUNC);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 || (msg.msg_flags & MSG_TRUNC))
			return false;
		int len = static_cast<int>(n);
		for (const nlmsghdr *nh = buf; NLMSG_OK(nh, len);
		    nh = NLMSG_NEXT(nh, len)) {
			if (nh->nlmsg_type == NLMSG_DONE)
				return true;
			if (nh->nlmsg_type == NLMSG_ERROR)
				return false;
			take(nh);
		}
	}
}

int
fail(const char *program, const char *step)
{
	std::fprintf(stderr, "%s: %s: %s\n", program, step,
	    std::strerror(errno));
	return 1;
}

} // namespace
