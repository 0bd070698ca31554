#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "mac.hpp"
#include "platform/ifaddrs_bsd.hpp"

namespace {

// Families and interface types as macOS numbers them.
constexpr unsigned char af_inet = 2;
constexpr unsigned char af_inet6 = 30;
constexpr unsigned char ift_other = 0x01;
constexpr unsigned char ift_ether = 0x06;
constexpr unsigned char ift_ieee1394 = 0x90;
constexpr unsigned char ift_infiniband = 0xc7;

// Bytes placed so that the last one ends a page and the next page cannot
// be read: a walk that reads past them faults.
class guarded_bytes {
public:
	explicit guarded_bytes(const std::vector<unsigned char> &bytes)
	{
		page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
		void *m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE,
		    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (m == MAP_FAILED)
			throw std::runtime_error("mmap failed");
		map_ = static_cast<unsigned char *>(m);
		if (mprotect(map_ + page_, page_, PROT_NONE) != 0)
			throw std::runtime_error("mprotect failed");
		data_ = map_ + page_ - bytes.size();
		std::memcpy(data_, bytes.data(), bytes.size());
	}
	guarded_bytes(const guarded_bytes &) = delete;
	guarded_bytes &operator=(const guarded_bytes &) = delete;
	~guarded_bytes() { munmap(map_, 2 * page_); }

	const unsigned char *data() const { return data_; }

private:
	std::size_t page_ = 0;
	unsigned char *map_ = nullptr;
	unsigned char *data_ = nullptr;
};

// A struct sockaddr_dl of `len` bytes (its sdl_len) holding the name
// `name`, its length `nlen` and `alen` bytes of address as given; only the
// first `len` bytes exist.
std::vector<unsigned char>
link_address(unsigned char type, const std::string &name,
    const std::vector<unsigned char> &address, std::size_t len,
    unsigned char nlen, unsigned char alen)
{
	std::vector<unsigned char> b(sockaddr_dl_at::data + name.size() +
	    address.size());
	b[sockaddr_dl_at::family] = bsd_af_link;
	b[2] = 7;	// sdl_index
	b[sockaddr_dl_at::type] = type;
	b[sockaddr_dl_at::nlen] = nlen;
	b[sockaddr_dl_at::alen] = alen;
	std::copy(name.begin(), name.end(), b.begin() + sockaddr_dl_at::data);
	std::copy(address.begin(), address.end(),
	    b.begin() + sockaddr_dl_at::data + name.size());
	b.resize(len);
	b[sockaddr_dl_at::len] = static_cast<unsigned char>(len);
	return b;
}

// A well-formed one, as the kernel gives it.
std::vector<unsigned char>
link_address(unsigned char type, const std::string &name,
    const std::vector<unsigned char> &address)
{
	return link_address(type, name, address,
	    sockaddr_dl_at::data + name.size() + address.size(),
	    static_cast<unsigned char>(name.size()),
	    static_cast<unsigned char>(address.size()));
}

// Any other family's address of `len` bytes, whose bytes past the family
// are those of a link-level address, to show that they are not read as one.
std::vector<unsigned char>
other_address(unsigned char family, std::size_t len)
{
	std::vector<unsigned char> b = link_address(ift_ether, "en0",
	    {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
	b.resize(len);
	b[0] = static_cast<unsigned char>(len);
	b[1] = family;
	return b;
}

struct expected_interface {
	std::string name;
	std::vector<std::string> addresses;
};

TEST(WalkIfaddrs, TakesEachLinkLevelEntryInOrderAndReadsNoBytePastItsLength)
{
	const std::vector<unsigned char> six{0x00, 0x1a, 0x2b, 0x3c, 0x4d,
	    0x5e};
	std::vector<unsigned char> eight{0x00, 0x11, 0x22, 0xff, 0xfe, 0x33,
	    0x44, 0x55};
	std::vector<unsigned char> twenty(20);
	for (std::size_t i = 0; i < twenty.size(); i++)
		twenty[i] = static_cast<unsigned char>(0x80 + i);

	struct row {
		const char *name;
		std::vector<unsigned char> address;	// none: a null ifa_addr
		bool null;
	};
	const std::vector<row> rows{
		// Loopback, even with address bytes, gives none.
		{"lo0", link_address(bsd_ift_loop, "lo0", {1, 2, 3, 4, 5, 6}),
		    false},
		{"lo0", other_address(af_inet, 16), false},
		{"lo0", other_address(af_inet6, 28), false},
		{"en0", link_address(ift_ether, "en0", six), false},
		{"en0", other_address(af_inet6, 28), false},
		{"en0", other_address(af_inet, 16), false},
		// An entry with no address at all.
		{"en0", {}, true},
		{"fw0", link_address(ift_ieee1394, "fw0", eight), false},
		// Longer than struct sockaddr_dl's 20 bytes.
		{"ib0", link_address(ift_infiniband, "ib0", twenty), false},
		{"utun0", link_address(ift_other, "utun0", {}), false},
		// Name and address run 3 bytes past sdl_len.
		{"bad0", link_address(ift_ether, "bad0", six, 15, 4, 6), false},
		// The name alone runs past it.
		{"bad1", link_address(ift_ether, "bad1", six, 18, 200, 6),
		    false},
		// Too short to hold the header's fields.
		{"bad2", link_address(ift_ether, "bad2", six, 4, 4, 6), false},
		// Only its length and family.
		{"bad3", link_address(ift_ether, "bad3", six, 2, 4, 6), false},
		// A length too short to hold the family: not link-level.
		{"bad4", link_address(ift_ether, "bad4", six, 1, 4, 6), false},
		// A length of 0xff, which some code takes for "unknown", in
		// the largest sockaddr_dl there can be and in one of the usual
		// 20 bytes: the address cannot fit, so there is none.
		{"ff0", link_address(ift_ether, "ff0", six, 255, 3, 0xff),
		    false},
		{"ff1", link_address(ift_ether, "ff1", six, 255, 0xff, 6),
		    false},
		{"ff2", link_address(ift_ether, "ff2", six, 20, 0xff, 0xff),
		    false},
		{"en1", link_address(ift_ether, "en1",
		    {0x02, 0xab, 0xcd, 0xef, 0x01, 0x23}), false},
	};
	const std::vector<expected_interface> want{
		{"lo0", {}},
		{"en0", {"00-1A-2B-3C-4D-5E"}},
		{"fw0", {"00-11-22-FF-FE-33-44-55"}},
		{"ib0", {"80-81-82-83-84-85-86-87-88-89-8A-8B-8C-8D-8E-8F-"
		    "90-91-92-93"}},
		{"utun0", {}},
		{"bad0", {}},
		{"bad1", {}},
		{"bad2", {}},
		{"bad3", {}},
		{"ff0", {}},
		{"ff1", {}},
		{"ff2", {}},
		{"en1", {"02-AB-CD-EF-01-23"}},
	};

	std::vector<std::unique_ptr<guarded_bytes>> held;
	std::vector<ifaddrs_entry> entries;
	for (const row &r : rows) {
		const unsigned char *address = nullptr;
		if (!r.null) {
			held.push_back(std::make_unique<guarded_bytes>(r.address));
			address = held.back()->data();
		}
		entries.push_back({r.name, address});
	}

	interface_list list;
	ASSERT_TRUE(walk_ifaddrs(list, entries.data(), entries.size()));
	ASSERT_EQ(interface_count(list), want.size());
	for (std::size_t i = 0; i < want.size(); i++) {
		SCOPED_TRACE(want[i].name);
		EXPECT_EQ(interface_name(list, i), want[i].name);
		ASSERT_EQ(address_count(list, i), want[i].addresses.size());
		for (std::size_t k = 0; k < want[i].addresses.size(); k++)
			EXPECT_EQ(interface_address(list, i, k),
			    want[i].addresses[k]);
	}
	// And the line: the 6-byte addresses alone, in order.
	EXPECT_EQ(collect_hardware_addresses(list), "001a2b3c4d5e02abcdef0123");
}

TEST(WalkIfaddrs, AnEmptyListGivesNoInterface)
{
	interface_list list;
	ASSERT_TRUE(walk_ifaddrs(list, nullptr, 0));
	EXPECT_EQ(interface_count(list), 0U);
	EXPECT_EQ(collect_hardware_addresses(list), "");
}

} // namespace
