// The floor under mymac with its output: the same link dump, each 6-byte
// IFLA_ADDRESS of an interface other than loopback formatted straight
// into the line, and the line written to myMAC as mymac writes it. It
// keeps no interface list and no address texts.

#include <cstddef>
#include <memory>
#include <string>

#include <fcntl.h>
#include <linux/if_arp.h>

#include "link_dump.hpp"

namespace {

void
format_address(std::string &line, const nlmsghdr *nh)
{
	if (nh->nlmsg_type != RTM_NEWLINK ||
	    nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
		return;
	const auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(nh));
	if (ifi->ifi_type == ARPHRD_LOOPBACK)
		return;
	int len = static_cast<int>(IFLA_PAYLOAD(nh));
	for (const rtattr *rta = IFLA_RTA(ifi); RTA_OK(rta, len);
	    rta = RTA_NEXT(rta, len)) {
		if (rta->rta_type != IFLA_ADDRESS || RTA_PAYLOAD(rta) != 6)
			continue;
		static const char hex[] = "0123456789abcdef";
		const auto *p = static_cast<const unsigned char *>(RTA_DATA(rta));
		std::size_t n = line.size();
		line.resize(n + 12);
		for (std::size_t i = 0; i < 6; i++) {
			line[n + 2 * i] = hex[p[i] >> 4];
			line[n + 2 * i + 1] = hex[p[i] & 0xf];
		}
	}
}

} // namespace

int
main()
{
	constexpr std::size_t size = 32768;
	std::unique_ptr<nlmsghdr[]> buf(new nlmsghdr[size / sizeof(nlmsghdr)]);
	std::string line;

	if (unlink("myMAC") != 0 && errno != ENOENT)
		return fail("dump_format", "remove myMAC");
	int fd = request_links();
	if (fd < 0)
		return fail("dump_format", "request");
	if (!receive_links(fd, buf.get(), size,
	    [&line](const nlmsghdr *nh) { format_address(line, nh); }))
		return fail("dump_format", "receive");
	close(fd);
	line += '\n';

	fd = open("myMAC", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
	if (fd < 0 || write(fd, line.data(), line.size()) !=
	    static_cast<ssize_t>(line.size()) || close(fd) != 0)
		return fail("dump_format", "write myMAC");
	return 0;
}
