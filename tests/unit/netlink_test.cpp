#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/netlink_linux.hpp"

namespace {

// The bytes of an attribute of `type` holding `payload`, padded as the
// kernel pads it.
std::vector<unsigned char>
attribute(unsigned short type, const std::string &payload)
{
	std::vector<unsigned char> out(RTA_SPACE(payload.size()));
	rtattr rta{};
	rta.rta_type = type;
	rta.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
	std::memcpy(out.data(), &rta, sizeof(rta));
	std::memcpy(out.data() + RTA_LENGTH(0), payload.data(), payload.size());
	return out;
}

// Pages ending in one that cannot be read, so that a read past the
// bytes put right before it faults, however the build is instrumented.
class guarded_buffer {
public:
	explicit guarded_buffer(std::size_t size)
	    : page(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
	      length((size + page - 1) / page * page + page)
	{
		base = mmap(nullptr, length, PROT_READ | PROT_WRITE,
		    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (base == MAP_FAILED ||
		    mprotect(static_cast<char *>(base) + length - page, page,
		    PROT_NONE) != 0)
			throw std::runtime_error(std::strerror(errno));
	}
	guarded_buffer(const guarded_buffer &) = delete;
	guarded_buffer &operator=(const guarded_buffer &) = delete;
	~guarded_buffer() { munmap(base, length); }

	// Where `size` bytes start so that they end at the guard page.
	void *end_at_guard(std::size_t size) const
	{
		return static_cast<char *>(base) + length - page - size;
	}

private:
	std::size_t page;
	std::size_t length;
	void *base = nullptr;
};

// Builds datagrams as the kernel lays them out.
class datagram {
public:
	datagram &link(std::uint32_t seq, unsigned short type, const char *name,
	    std::vector<unsigned char> address, std::uint16_t flags = NLM_F_MULTI)
	{
		std::size_t start = begin(RTM_NEWLINK, seq, flags);
		ifinfomsg ifi{};
		ifi.ifi_type = type;
		put(&ifi, sizeof(ifi));
		attr(IFLA_IFNAME, name, std::strlen(name) + 1);
		// One of the attributes the parse passes over.
		const std::uint32_t mtu = 1500;
		attr(IFLA_MTU, &mtu, sizeof(mtu));
		if (!address.empty())
			attr(IFLA_ADDRESS, address.data(), address.size());
		end(start);
		return *this;
	}

	// A link message of its two headers followed by `rest` as given.
	datagram &raw_link(std::uint32_t seq, std::vector<unsigned char> rest)
	{
		std::size_t start = begin(RTM_NEWLINK, seq, NLM_F_MULTI);
		ifinfomsg ifi{};
		ifi.ifi_type = ARPHRD_ETHER;
		put(&ifi, sizeof(ifi));
		put(rest.data(), rest.size());
		end(start);
		return *this;
	}

	datagram &done(std::uint32_t seq, int error = 0)
	{
		std::size_t start = begin(NLMSG_DONE, seq, NLM_F_MULTI);
		put(&error, sizeof(error));
		end(start);
		return *this;
	}

	// NLMSG_DONE without the error that the kernel puts after it.
	datagram &bare_done(std::uint32_t seq)
	{
		end(begin(NLMSG_DONE, seq, NLM_F_MULTI));
		return *this;
	}

	datagram &error(std::uint32_t seq, int error)
	{
		std::size_t start = begin(NLMSG_ERROR, seq, 0);
		nlmsgerr e{};
		e.error = error;
		put(&e, sizeof(e));
		end(start);
		return *this;
	}

	// Changes the length field of the message starting at `offset`.
	datagram &set_len(std::size_t offset, std::uint32_t len)
	{
		std::memcpy(bytes.data() + offset, &len, sizeof(len));
		return *this;
	}

	// Changes the length field of the attribute starting at `offset`.
	datagram &set_rta_len(std::size_t offset, std::uint16_t len)
	{
		std::memcpy(bytes.data() + offset, &len, sizeof(len));
		return *this;
	}

	// Adds `n` bytes that belong to no message.
	datagram &tail(std::size_t n)
	{
		bytes.resize(bytes.size() + n);
		return *this;
	}

	// Parses all but the last `cut` bytes, put where the parse cannot
	// read a byte past them. Datagrams are whole messages of 4-byte
	// lengths, so the start is aligned as the socket's buffer is.
	bool parse(link_dump &d, std::size_t cut = 0) const
	{
		std::size_t size = bytes.size() - cut;
		guarded_buffer buf(size);
		void *at = buf.end_at_guard(size);
		std::memcpy(at, bytes.data(), size);
		return parse_link_dump(d, at, size);
	}

	std::size_t size() const { return bytes.size(); }

private:
	std::vector<unsigned char> bytes;

	void put(const void *p, std::size_t n)
	{
		auto c = static_cast<const unsigned char *>(p);
		bytes.insert(bytes.end(), c, c + n);
	}

	void pad() { bytes.resize(NLMSG_ALIGN(bytes.size())); }

	std::size_t begin(std::uint16_t type, std::uint32_t seq,
	    std::uint16_t flags)
	{
		std::size_t start = bytes.size();
		nlmsghdr nh{};
		nh.nlmsg_type = type;
		nh.nlmsg_flags = flags;
		nh.nlmsg_seq = seq;
		put(&nh, sizeof(nh));
		return start;
	}

	void attr(unsigned short type, const void *p, std::size_t n)
	{
		rtattr rta{};
		rta.rta_type = type;
		rta.rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
		put(&rta, sizeof(rta));
		put(p, n);
		pad();
	}

	void end(std::size_t start)
	{
		set_len(start, static_cast<std::uint32_t>(bytes.size() - start));
		pad();
	}
};

// The address texts of interface `i`, in order.
std::vector<std::string>
addresses_of(const interface_list &list, std::size_t i)
{
	std::vector<std::string> out;
	for (std::size_t k = 0; k < address_count(list, i); k++)
		out.emplace_back(interface_address(list, i, k));
	return out;
}

const std::vector<unsigned char> mac1 = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const std::vector<unsigned char> mac2 = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

TEST(LinkDump, ReportsInterfacesInOrderWithTheirAddresses)
{
	datagram first, second;
	first.link(7, ARPHRD_LOOPBACK, "lo", {0, 0, 0, 0, 0, 0})
	    .link(7, ARPHRD_ETHER, "eth0", mac1);
	second.link(7, ARPHRD_NONE, "tun0", {})
	    .link(7, ARPHRD_ETHER, "br0", mac2)
	    .link(7, ARPHRD_IEEE1394, "fw0", {1, 2, 3, 4, 5, 6, 7, 0xf8})
	    .done(7);

	link_dump d;
	d.seq = 7;
	ASSERT_TRUE(first.parse(d));
	EXPECT_FALSE(d.done);
	ASSERT_TRUE(second.parse(d));
	EXPECT_TRUE(d.done);
	EXPECT_FALSE(d.interrupted);

	ASSERT_EQ(interface_count(d.interfaces), 5u);
	const char *names[] = {"lo", "eth0", "tun0", "br0", "fw0"};
	for (std::size_t i = 0; i < 5; i++)
		EXPECT_EQ(interface_name(d.interfaces, i), names[i]);
	EXPECT_TRUE(addresses_of(d.interfaces, 0).empty());
	EXPECT_EQ(addresses_of(d.interfaces, 1),
	    std::vector<std::string>{"00-1A-2B-3C-4D-5E"});
	EXPECT_TRUE(addresses_of(d.interfaces, 2).empty());
	EXPECT_EQ(addresses_of(d.interfaces, 3),
	    std::vector<std::string>{"AA-BB-CC-DD-EE-FF"});
	EXPECT_EQ(addresses_of(d.interfaces, 4),
	    std::vector<std::string>{"01-02-03-04-05-06-07-F8"});
}

TEST(LinkDump, IgnoresOtherSequenceNumbers)
{
	datagram g;
	g.link(3, ARPHRD_ETHER, "stale", mac2).done(3)
	    .link(4, ARPHRD_ETHER, "eth0", mac1).done(4);
	link_dump d;
	d.seq = 4;
	ASSERT_TRUE(g.parse(d));
	EXPECT_TRUE(d.done);
	ASSERT_EQ(interface_count(d.interfaces), 1u);
	EXPECT_EQ(interface_name(d.interfaces, 0), "eth0");
}

TEST(LinkDump, NotesAnInterruptedDump)
{
	datagram g;
	g.link(1, ARPHRD_ETHER, "eth0", mac1, NLM_F_MULTI | NLM_F_DUMP_INTR)
	    .done(1);
	link_dump d;
	d.seq = 1;
	ASSERT_TRUE(g.parse(d));
	EXPECT_TRUE(d.interrupted);
	EXPECT_TRUE(d.done);
}

TEST(LinkDump, TakesALastAttributeWithoutItsPadding)
{
	// The 6-byte address comes last, and its 2 bytes of padding are
	// left out of the message.
	datagram g;
	g.link(1, ARPHRD_ETHER, "eth0", mac1);
	g.set_len(0, static_cast<std::uint32_t>(g.size() - 2));
	link_dump d;
	d.seq = 1;
	ASSERT_TRUE(g.parse(d));
	ASSERT_EQ(interface_count(d.interfaces), 1u);
	EXPECT_EQ(addresses_of(d.interfaces, 0),
	    std::vector<std::string>{"00-1A-2B-3C-4D-5E"});
}

TEST(LinkDump, TakesMessagesAtTheEdgesOfTheirLayout)
{
	struct {
		const char *what;
		datagram g;
		const char *name;
		std::size_t addresses;
	} cases[] = {
		{"no attribute at all", datagram().raw_link(1, {}), "", 0},
		{"a last attribute with no payload", datagram().raw_link(1,
		    [] {
			    auto b = attribute(IFLA_IFNAME, std::string("eth0", 5));
			    auto a = attribute(IFLA_ADDRESS, "");
			    b.insert(b.end(), a.begin(), a.end());
			    return b;
		    }()), "eth0", 0},
		{"a last name with no payload",
		    datagram().raw_link(1, attribute(IFLA_IFNAME, "")), "", 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		link_dump d;
		d.seq = 1;
		ASSERT_TRUE(c.g.parse(d));
		ASSERT_EQ(interface_count(d.interfaces), 1u);
		EXPECT_EQ(interface_name(d.interfaces, 0), c.name);
		EXPECT_EQ(address_count(d.interfaces, 0), c.addresses);
	}
}

TEST(LinkDump, KernelReplies)
{
	struct {
		const char *what;
		datagram g;
		int error;		// 0 when the reply is no failure
		bool done;
		std::size_t listed;
	} cases[] = {
		{"error reply", datagram().error(1, -EPERM), EPERM, false, 0},
		{"failed dump", datagram().link(1, ARPHRD_ETHER, "a", mac1)
		    .done(1, -EMSGSIZE), EMSGSIZE, false, 1},
		{"absurd errno", datagram().error(1, -2147483647 - 1), EPROTO,
		    false, 0},
		{"positive errno", datagram().error(1, 5), EPROTO, false, 0},
		{"done", datagram().link(1, ARPHRD_ETHER, "a", mac1).done(1), 0,
		    true, 1},
		{"done without its error", datagram().bare_done(1), 0, true, 0},
		{"acknowledgement", datagram().error(1, 0)
		    .link(1, ARPHRD_ETHER, "a", mac1), 0, false, 1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		link_dump d;
		d.seq = 1;
		EXPECT_EQ(c.g.parse(d), c.error == 0);
		EXPECT_EQ(d.error, c.error);
		EXPECT_EQ(d.done, c.done);
		EXPECT_EQ(interface_count(d.interfaces), c.listed);
	}
}

TEST(LinkDump, MalformedMessagesAreErrors)
{
	// The first attribute of a link message, its name, starts after the
	// two headers; the next is passed over.
	const std::size_t attr = NLMSG_LENGTH(sizeof(ifinfomsg));
	const std::size_t skipped = attr + RTA_SPACE(sizeof("eth0"));
	const datagram eth0 = datagram().link(1, ARPHRD_ETHER, "eth0", mac1);
	struct {
		const char *what;
		datagram g;
		std::size_t cut;	// bytes cut off the datagram's end
	} cases[] = {
		{"cut short", eth0, 8},
		{"length past the datagram", datagram(eth0).set_len(0, 4096), 0},
		{"too short for its interface header",
		    datagram(eth0).set_len(0, NLMSG_LENGTH(4)), 0},
		{"attribute past its message",
		    datagram(eth0).set_rta_len(attr, 4096), 0},
		{"attribute shorter than its header",
		    datagram(eth0).set_rta_len(attr, 2), 0},
		{"attribute passed over, past its message",
		    datagram(eth0).set_rta_len(skipped, 4096), 0},
		{"attribute passed over, shorter than its header",
		    datagram(eth0).set_rta_len(skipped, 0), 0},
		{"bytes after the last attribute",
		    datagram(eth0).tail(4).set_len(0, eth0.size() + 2), 0},
		{"error reply too short for its error",
		    datagram().error(1, -EPERM).set_len(0, NLMSG_LENGTH(2)), 0},
		{"too short for a message header", datagram().tail(8), 0},
		{"1 byte after the interface header",
		    datagram().raw_link(1, {0}), 0},
		{"2 bytes after the interface header",
		    datagram().raw_link(1, {0, 0}), 0},
		{"3 bytes after the interface header",
		    datagram().raw_link(1, {0, 0, 0}), 0},
		// Unterminated, so that a name read before its length is
		// checked runs into the guard page.
		{"unterminated name past its message, at the datagram's end",
		    datagram().raw_link(1, attribute(IFLA_IFNAME, "abcdefgh"))
		    .set_rta_len(attr, RTA_LENGTH(200)), 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		link_dump d;
		d.seq = 1;
		EXPECT_FALSE(c.g.parse(d, c.cut));
		EXPECT_EQ(d.error, EPROTO);
		EXPECT_FALSE(d.done);
		EXPECT_EQ(interface_count(d.interfaces), 0u);
	}
}

// The text that add_interface gives a hardware address of `n` bytes of
// `b`, or "none" when it gives none.
std::string
hardware_address_text(const unsigned char *b, std::size_t n)
{
	interface_list list;
	EXPECT_TRUE(add_interface(list, "eth0", b, n));
	EXPECT_EQ(interface_name(list, 0), "eth0");
	if (address_count(list, 0) == 0)
		return "none";
	EXPECT_EQ(address_count(list, 0), 1u);
	return std::string(interface_address(list, 0, 0));
}

TEST(HardwareAddressText, UpperCaseGroupsJoinedByHyphens)
{
	const unsigned char b[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0xf0};
	EXPECT_EQ(hardware_address_text(b, 6), "00-1A-2B-3C-4D-5E");
	EXPECT_EQ(hardware_address_text(b, 7), "00-1A-2B-3C-4D-5E-F0");
	EXPECT_EQ(hardware_address_text(b, 1), "00");
	EXPECT_EQ(hardware_address_text(b, 0), "none");
}

} // namespace
