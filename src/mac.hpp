// Selection and normalisation of hardware addresses.
#pragma once

#include <string>
#include <string_view>

#include "platform/interface_list.hpp"

// True for the hyphenated hardware-address notation: a text of exactly
// 17 characters holding at least one '-'. Nothing else is checked.
bool is_hardware_address(std::string_view address);

// Lower-cases `address` and drops every '-'.
std::string normalise(std::string_view address);

// Every accepted address of `interfaces`, normalised, joined in order.
std::string collect_hardware_addresses(const interface_list &interfaces);
