#include "platform.hpp"

std::string
format_hardware_address(const unsigned char *p, std::size_t len)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string s(len > 0 ? 3 * len - 1 : 0, '-');

	for (std::size_t i = 0; i < len; i++) {
		s[3 * i] = hex[p[i] >> 4];
		s[3 * i + 1] = hex[p[i] & 0xf];
	}
	return s;
}
