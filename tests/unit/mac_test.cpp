/*
 * Checks the address text rules and the interface list with fixed strings, so no result depends on
 * the host's adapters. A table drives the acceptance test and the normaliser one text at a time.
 * The later tests build lists through one helper, then read them back by index or collect them
 * into a single line, where the same two rules show up as filtering and joined digits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mac.hpp"

namespace {

struct selection_case {
	const char *address;
	bool accepted;
	const char *normalised;	// when accepted
};

// The near misses sit on both sides of the 17-character rule: one digit short gives 16, a trailing
// hyphen gives 18, and several 17-character texts fail only for want of a hyphen.
const selection_case selection_cases[] = {
	{"00-1A-2B-3C-4D-5E", true, "001a2b3c4d5e"},
	{"00-1a-2b-3c-4d-5e", true, "001a2b3c4d5e"},
	{"AA-BB-CC-DD-EE-FF", true, "aabbccddeeff"},
	// Any 17-character text with a hyphen passes, hex or not.
	{"ZZ-YY-XX-WW-VV-UU", true, "zzyyxxwwvvuu"},
	{"0123456789ABCDEF-", true, "0123456789abcdef"},
	{"--------A--------", true, "a"},
	{"fe80::1%veth-abcd", true, "fe80::1%vethabcd"},
	// 64-bit and 20-byte addresses, other lengths.
	{"00-1A-2B-3C-4D-5E-6F-70", false, nullptr},
	{"00-1A-2B-3C-4D-5", false, nullptr},
	{"00-1A-2B-3C-4D-5E-", false, nullptr},
	{"00-00-00-00", false, nullptr},
	{"", false, nullptr},
	// No hyphen.
	{"00:1A:2B:3C:4D:5E", false, nullptr},
	{"001A2B3C4D5E00000", false, nullptr},
	{"192.168.100.200.1", false, nullptr},
	{"10.0.0.1", false, nullptr},
	{"2001:db8::1", false, nullptr},
	{"fe80::1", false, nullptr},
};

TEST(Selection, TestAndNormalise)
{
	for (const auto &c : selection_cases) {
		SCOPED_TRACE(c.address);
		EXPECT_EQ(is_hardware_address(c.address), c.accepted);
		// Rejected rows hold a null pointer here, which must not be compared with a string.
		if (c.accepted) {
			EXPECT_EQ(normalise(c.address), c.normalised);
		}
	}
}

TEST(Selection, NormaliseKeepsWhatIsNotUpperCaseOrHyphen)
{
	EXPECT_EQ(normalise("aB-9z-%_"), "ab9z%_");
	EXPECT_EQ(normalise(""), "");
}

struct interface_texts {
	const char *name;
	std::vector<const char *> addresses;
};

interface_list
make_list(const std::vector<interface_texts> &interfaces)
{
	interface_list list;
	for (const auto &ifc : interfaces) {
		// EXPECT rather than ASSERT, because ASSERT returns without a value and this function
		// returns a list. The null address with length 0 adds the name alone, so address counts
		// come only from the loop below.
		EXPECT_TRUE(add_interface(list, ifc.name, nullptr, 0));
		for (const char *address : ifc.addresses)
			EXPECT_TRUE(add_address(list, address));
	}
	return list;
}

TEST(InterfaceList, KeepsNamesAndAddressesInOrder)
{
	interface_list list = make_list({
		{"eth0", {"00-1A-2B-3C-4D-5E", "192.0.2.1"}},
		{"", {}},
		{"lo", {"", "::1"}},
		{"tun0", {}},
	});
	// Stops here on a wrong count, before the indexed reads below.
	ASSERT_EQ(interface_count(list), 4u);
	const char *names[] = {"eth0", "", "lo", "tun0"};
	const std::size_t counts[] = {2, 0, 2, 0};
	for (std::size_t i = 0; i < 4; i++) {
		EXPECT_EQ(interface_name(list, i), names[i]);
		EXPECT_EQ(address_count(list, i), counts[i]);
	}
	EXPECT_EQ(interface_address(list, 0, 0), "00-1A-2B-3C-4D-5E");
	EXPECT_EQ(interface_address(list, 0, 1), "192.0.2.1");
	// An empty address text still takes a place, so "::1" stays at index 1.
	EXPECT_EQ(interface_address(list, 2, 0), "");
	EXPECT_EQ(interface_address(list, 2, 1), "::1");
}

TEST(Collect, FollowsListingOrderAndKeepsDuplicates)
{
	std::vector<interface_texts> list = {
		{"eth0", {"00-1A-2B-3C-4D-5E", "192.0.2.1", "2001:db8::1"}},
		{"wlan0", {"00-1A-2B-3C-4D-5F"}},
		{"lo", {"127.0.0.1", "::1"}},
		{"eth1", {"00-1A-2B-3C-4D-5E"}},
		{"ib0", {"80-00-00-48-FE-80-00-00-00-00-00-00-00-02-C9-03-00-0A-BB-CC"}},
		{"eth2", {"0A-0B-0C-0D-0E-0F", "0A-0B-0C-0D-0E-10"}},
	};
	// The 20-byte address is 59 characters long and drops out despite its hyphens, while eth1's
	// repeat of eth0's address stays.
	EXPECT_EQ(collect_hardware_addresses(make_list(list)),
	    "001a2b3c4d5e"
	    "001a2b3c4d5f"
	    "001a2b3c4d5e"
	    "0a0b0c0d0e0f"
	    "0a0b0c0d0e10");

	// With wlan0 now first, the leading 24 characters are two addresses of 12 digits, ending 5f
	// and then 5e.
	std::swap(list[0], list[1]);
	EXPECT_EQ(collect_hardware_addresses(make_list(list)).substr(0, 24),
	    "001a2b3c4d5f001a2b3c4d5e");
}

TEST(Collect, NothingAcceptedGivesEmptyText)
{
	EXPECT_EQ(collect_hardware_addresses(make_list({})), "");
	EXPECT_EQ(collect_hardware_addresses(make_list({{"lo", {"127.0.0.1",
	    "::1"}}, {"tun0", {}}})), "");
}

} // namespace
