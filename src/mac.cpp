#include "mac.hpp"

bool
is_hardware_address(std::string_view address)
{
	return address.size() == 17 &&
	    address.find('-') != std::string_view::npos;
}

std::string
normalise(std::string_view address)
{
	std::string out(address.size(), '\0');
	std::size_t n = 0;

	for (char c : address) {
		if (c == '-')
			continue;
		// ASCII only: the locale is never set, and the host's
		// addresses are ASCII.
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
		out[n++] = c;
	}
	out.resize(n);
	return out;
}

std::string
collect_hardware_addresses(const std::vector<net_interface> &interfaces)
{
	std::string mac;

	mac.reserve(12 * interfaces.size());
	for (const auto &ifc : interfaces)
		for (const auto &address : ifc.addresses)
			if (is_hardware_address(address))
				mac += normalise(address);
	return mac;
}
