// The parse of an rtnetlink RTM_GETLINK dump, kept apart from the socket
// so that tests and the fuzzer can feed it any bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interface_list.hpp"

struct link_dump {
	std::uint32_t seq = 0;		// the request's sequence number
	interface_list interfaces;
	bool interrupted = false;	// the kernel flagged the dump inconsistent
	bool done = false;		// NLMSG_DONE seen
	int error = 0;			// errno of the failure, once false returned
};

// Takes one datagram from the kernel. `buf` must be aligned for
// struct nlmsghdr. Messages of other sequence numbers are ignored.
// Returns false, with d.error set, on an error reply or a malformed message.
bool parse_link_dump(link_dump &d, const void *buf, std::size_t size);
