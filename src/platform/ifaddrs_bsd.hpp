// The walk of a getifaddrs(3) list on macOS and the BSDs, kept apart from
// the call so that tests on any host can feed it lists they build. Its
// input needs none of those hosts' headers: each address is taken as the
// bytes of its sockaddr, which there begin with their own length.
#pragma once

#include <cstddef>

#include "interface_list.hpp"

// One entry of the list, as getifaddrs gives it: the interface's name and
// its address (ifa_addr), or null. The address's first byte is its length
// in bytes (sa_len) and its second its family (sa_family); the walk reads
// nothing past that length.
struct ifaddrs_entry {
	const char *name;
	const unsigned char *address;
};

// Values of the BSD headers that macOS, FreeBSD, OpenBSD, NetBSD and
// DragonFly share, checked against the headers where they are built.
// The macOS headers that Zig ships have no net/if_types.h, so IFT_LOOP is
// named here: 0x18 in xnu's bsd/net/if_types.h as in the BSDs', IANA's
// ifType 24 (softwareLoopback).
constexpr unsigned char bsd_af_link = 18;	// AF_LINK
constexpr unsigned char bsd_ift_loop = 0x18;	// IFT_LOOP

// Where the fields of a struct sockaddr_dl lie, from its start.
namespace sockaddr_dl_at {
constexpr std::size_t len = 0;		// sdl_len: its size in bytes
constexpr std::size_t family = 1;	// sdl_family
constexpr std::size_t type = 4;		// sdl_type: the interface type
constexpr std::size_t nlen = 5;		// sdl_nlen: bytes of name in data
constexpr std::size_t alen = 6;		// sdl_alen: bytes of address after it
constexpr std::size_t data = 8;		// sdl_data: the name, then the address
} // namespace sockaddr_dl_at

// Adds to `out`, in the order of `entries`, an interface for each entry
// whose address is link-level (AF_LINK): the entry's name and the
// hardware address of sdl_alen bytes after the sdl_nlen bytes of name.
// Loopback and an address of no bytes give no address record, and
// neither does one that does not fit in its sdl_len. Entries of other
// families, or with no address, are passed over. False, with `out`
// unfinished, when the list has no room for an interface.
bool walk_ifaddrs(interface_list &out, const ifaddrs_entry *entries,
    std::size_t count);
