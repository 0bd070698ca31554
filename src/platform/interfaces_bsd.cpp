// macOS and the BSDs: the interfaces from getifaddrs(3), whose list holds
// one link-level (AF_LINK) entry for each interface, in the kernel's
// order, among the entries of its IP addresses.

#include "interfaces.hpp"

#include <cerrno>
#include <cstddef>
#include <vector>

#include <ifaddrs.h>
#include <net/if_dl.h>
#include <sys/socket.h>

#include "errors_posix.hpp"
#include "ifaddrs_bsd.hpp"

static_assert(AF_LINK == bsd_af_link);
static_assert(offsetof(sockaddr_dl, sdl_len) == sockaddr_dl_at::len);
static_assert(offsetof(sockaddr_dl, sdl_family) == sockaddr_dl_at::family);
static_assert(offsetof(sockaddr_dl, sdl_type) == sockaddr_dl_at::type);
static_assert(offsetof(sockaddr_dl, sdl_nlen) == sockaddr_dl_at::nlen);
static_assert(offsetof(sockaddr_dl, sdl_alen) == sockaddr_dl_at::alen);
static_assert(offsetof(sockaddr_dl, sdl_data) == sockaddr_dl_at::data);
static_assert(offsetof(sockaddr, sa_len) == sockaddr_dl_at::len);
static_assert(offsetof(sockaddr, sa_family) == sockaddr_dl_at::family);

// Apple's SDK and the BSDs have net/if_types.h; the copy of the macOS
// headers that Zig ships does not, and there the value stands on the
// source named in ifaddrs_bsd.hpp.
#if __has_include(<net/if_types.h>)
#include <net/if_types.h>
static_assert(IFT_LOOP == bsd_ift_loop);
#endif

namespace {

// Frees the list on every way out of the listing.
struct ifaddrs_list {
	ifaddrs *first = nullptr;

	ifaddrs_list() = default;
	ifaddrs_list(const ifaddrs_list &) = delete;
	ifaddrs_list &operator=(const ifaddrs_list &) = delete;
	~ifaddrs_list()
	{
		if (first != nullptr)
			freeifaddrs(first);
	}
};

} // namespace

bool
list_interface_addresses(interface_list &out, const char *&why)
{
	ifaddrs_list list;
	if (getifaddrs(&list.first) != 0)
		return failed(why, errno);

	std::size_t count = 0;
	for (const ifaddrs *a = list.first; a != nullptr; a = a->ifa_next)
		count++;
	std::vector<ifaddrs_entry> entries;
	entries.reserve(count);
	for (const ifaddrs *a = list.first; a != nullptr; a = a->ifa_next)
		entries.push_back({a->ifa_name,
		    reinterpret_cast<const unsigned char *>(a->ifa_addr)});

	if (!walk_ifaddrs(out, entries.data(), entries.size()))
		return failed(why, EOVERFLOW);
	return true;
}
