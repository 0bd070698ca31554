// forge_link PORT SEQ: sends the netlink port PORT, from a socket of its
// own, one RTM_NEWLINK message with the sequence number SEQ, as if the
// kernel were answering a link dump with an interface "forged" of the
// hardware address 02:66:6f:72:67:65, and prints its own port. Only a
// process with CAP_NET_ADMIN may send to another port of NETLINK_ROUTE.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

int
main(int argc, char *argv[])
{
	if (argc != 3) {
		std::fputs("usage: forge_link PORT SEQ\n", stderr);
		return 2;
	}
	struct {
		nlmsghdr nh;
		ifinfomsg ifi;
		rtattr name_rta;
		char name[8];
		rtattr addr_rta;
		unsigned char addr[8];
	} m;
	std::memset(&m, 0, sizeof(m));
	m.nh.nlmsg_len = sizeof(m);
	m.nh.nlmsg_type = RTM_NEWLINK;
	m.nh.nlmsg_flags = NLM_F_MULTI;
	m.nh.nlmsg_seq = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
	m.ifi.ifi_family = AF_UNSPEC;
	m.ifi.ifi_type = ARPHRD_ETHER;
	m.ifi.ifi_index = 999;
	m.name_rta.rta_type = IFLA_IFNAME;
	m.name_rta.rta_len = RTA_LENGTH(sizeof("forged"));
	std::memcpy(m.name, "forged", sizeof("forged"));
	m.addr_rta.rta_type = IFLA_ADDRESS;
	m.addr_rta.rta_len = RTA_LENGTH(6);
	const unsigned char addr[6] = { 0x02, 0x66, 0x6f, 0x72, 0x67, 0x65 };
	std::memcpy(m.addr, addr, sizeof(addr));

	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	sockaddr_nl self{};
	self.nl_family = AF_NETLINK;
	socklen_t len = sizeof(self);
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof(self)) != 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len) != 0) {
		std::perror("forge_link: socket");
		return 1;
	}
	sockaddr_nl to{};
	to.nl_family = AF_NETLINK;
	to.nl_pid = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
	if (sendto(fd, &m, sizeof(m), 0, reinterpret_cast<sockaddr *>(&to),
	    sizeof(to)) != static_cast<ssize_t>(sizeof(m))) {
		std::perror("forge_link: sendto");
		return 1;
	}
	std::printf("%u\n", self.nl_pid);
	return 0;
}
