// The host's network interfaces. Each host has its own implementation
// file, chosen at build time.
#pragma once

#include "interface_list.hpp"

// Fills the empty list `out` with one whole listing of the host's
// interfaces, in the host's order; a listing the host says was disturbed
// is taken again. A hardware address comes as upper-case two-digit hex groups
// joined by '-' (00-1A-2B-3C-4D-5E), whatever its length; an interface
// without one, loopback included, has no record for it. False on failure,
// with `why` set to the host's own text for the reason, in static
// storage, so that a failure can still be told when memory has run out.
bool list_interface_addresses(interface_list &out, const char *&why);
