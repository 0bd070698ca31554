// The host's network interfaces. Each host has its own implementation
// file, chosen at build time.
#pragma once

#include "interface_list.hpp"

// Lists the host's interfaces once, in the host's order, into the empty
// list `out`. A hardware address comes as upper-case two-digit hex groups
// joined by '-' (00-1A-2B-3C-4D-5E), whatever its length; an interface
// without one, loopback included, has no record for it. False on failure,
// with `why` set to the host's own text for the reason, in static
// storage, so that a failure can still be told when memory has run out.
bool list_interface_addresses(interface_list &out, const char *&why);
