// What the run needs of the host: its network interfaces and three file
// operations. Each host has its own implementation file, chosen at build
// time. Every function that can fail returns false and sets `why` to the
// host's own text for the reason.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One network interface as the host reports it: its name and the text of
// each of its addresses, in the host's order.
struct net_interface {
	std::string name;
	std::vector<std::string> addresses;
};

// The host's text line ending.
extern const char line_end[];

// Removes the directory entry `path` if there is one. A link is removed,
// never its target; a directory is never removed and is a failure. No
// entry at all is success.
bool remove_entry(const char *path, std::string &why);

// Lists the host's interfaces once, in the host's order. A hardware
// address comes as upper-case two-digit hex groups joined by '-'
// (00-1A-2B-3C-4D-5E), whatever its length; an interface without one,
// loopback included, has no record for it.
bool list_interface_addresses(std::vector<net_interface> &out,
    std::string &why);

// The text of a hardware address of `len` bytes as the host files give
// it: upper-case two-digit hex groups joined by '-'.
std::string format_hardware_address(const unsigned char *p, std::size_t len);

// Opens `path` for appending, creating it, writes `text` in one write and
// closes it. The file is closed on every way out.
bool append_text(const char *path, std::string_view text, std::string &why);
