// The comparator: the same job done the common way, with getifaddrs(3),
// which also dumps every IP address of the host.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

// Removes the old myMAC, then joins the 6-byte link-level addresses of all but loopback interfaces
// as lower-case hex, without separators, and appends them as one line, which is empty if none is
// found.
int
main()
{
	if (unlink("myMAC") != 0 && errno != ENOENT) {
		std::fprintf(stderr, "getifaddrs_mac: myMAC: %s\n",
		    std::strerror(errno));
		return 1;
	}
	ifaddrs *list;
	if (getifaddrs(&list) != 0) {
		std::fprintf(stderr, "getifaddrs_mac: getifaddrs: %s\n",
		    std::strerror(errno));
		return 1;
	}
	std::string mac;
	for (ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
		// An entry can come without an address, so the null test must precede the family's.
		if (ifa->ifa_addr == nullptr ||
		    ifa->ifa_addr->sa_family != AF_PACKET ||
		    (ifa->ifa_flags & IFF_LOOPBACK))
			continue;
		auto *ll = reinterpret_cast<sockaddr_ll *>(ifa->ifa_addr);
		if (ll->sll_halen != 6)
			continue;
		// Each pair overwrites the NUL before it; the last, at i = 5, fills text[10] to text[12].
		char text[13];
		for (int i = 0; i < 6; i++)
			std::snprintf(text + 2 * i, 3, "%02x", ll->sll_addr[i]);
		mac += text;
	}
	freeifaddrs(list);
	mac += '\n';

	FILE *f = std::fopen("myMAC", "a");
	// The text may still sit in the stdio buffer after fputs, so a failed write can first show at
	// fclose.
	if (f == nullptr || std::fputs(mac.c_str(), f) == EOF ||
	    std::fclose(f) != 0) {
		std::fprintf(stderr, "getifaddrs_mac: myMAC: %s\n",
		    std::strerror(errno));
		return 1;
	}
	return 0;
}
