// mymac: write the host's hardware addresses to ./myMAC as one line.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mac.hpp"
#include "platform/platform.hpp"

namespace {

constexpr char out_path[] = "myMAC";

[[noreturn]] void
fail(const char *what, const std::string &why)
{
	// Nothing is left to tell if standard error fails too.
	(void)std::fprintf(stderr, "mymac: %s: %s\n", what, why.c_str());
	std::exit(1);
}

} // namespace

int
main()
{
	std::string why;
	std::vector<net_interface> interfaces;

	if (!remove_entry(out_path, why))
		fail("cannot remove myMAC", why);

	if (!list_interface_addresses(interfaces, why))
		fail("cannot list network interfaces", why);
	std::string mac = collect_hardware_addresses(interfaces);

	mac += line_end;
	if (!append_text(out_path, mac, why))
		fail("cannot write myMAC", why);
	return 0;
}
