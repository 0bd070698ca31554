#include "mac.hpp"

#include <array>

namespace {

// Every character in its lower-case form, so that a character takes one
// look-up. ASCII only: the locale is never set, and the host's addresses
// are ASCII.
constexpr std::array<char, 256> lower_case = [] {
	std::array<char, 256> lower{};
	for (std::size_t c = 0; c < 256; c++)
		lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ?
		    c - 'A' + 'a' : c);
	return lower;
}();

// Writes `address`, normalised, at `out`, which has room for all of it.
// Returns the number of characters written.
std::size_t
normalise_into(char *out, std::string_view address)
{
	std::size_t n = 0;

	for (char c : address)
		if (c != '-')
			out[n++] = lower_case[static_cast<unsigned char>(c)];
	return n;
}

} // namespace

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
	out.resize(normalise_into(out.data(), address));
	return out;
}

std::string
collect_hardware_addresses(const interface_list &interfaces)
{
	// Room for 12 digits from each address, for the line terminator
	// the caller adds and for one address before its hyphens go, so
	// that the text is written in place and never copied to grow.
	std::size_t addresses = interfaces.ends.size() - interfaces.names.size();
	std::string mac(12 * addresses + 17, '\0');
	std::size_t n = 0;

	for (std::size_t i = 0; i < interface_count(interfaces); i++) {
		std::size_t count = address_count(interfaces, i);
		for (std::size_t k = 0; k < count; k++) {
			std::string_view address = interface_address(interfaces,
			    i, k);
			if (!is_hardware_address(address))
				continue;
			if (mac.size() - n < address.size())
				mac.resize(n + address.size());
			n += normalise_into(&mac[n], address);
		}
	}
	mac.resize(n);
	return mac;
}
