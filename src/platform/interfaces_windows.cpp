// Windows: the interfaces from GetAdaptersAddresses.

#include "interfaces.hpp"

// winsock2.h must come before iphlpapi.h and windows.h.
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include <memory>

#include "errors_windows.hpp"

namespace {

// Adapters can appear between the call that sizes the buffer and the
// one that fills it; the size is asked for again this often.
constexpr int list_attempts = 8;

} // namespace

bool
list_interface_addresses(interface_list &out, const char *&why)
{
	const ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST |
	    GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
	    GAA_FLAG_SKIP_FRIENDLY_NAME;
	ULONG size = 15000;
	std::unique_ptr<char[]> buf;
	ULONG rc = ERROR_BUFFER_OVERFLOW;

	for (int attempt = 0; attempt < list_attempts &&
	    rc == ERROR_BUFFER_OVERFLOW; attempt++) {
		buf.reset(new char[size]);
		rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
		    reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buf.get()), &size);
	}
	if (rc == ERROR_NO_DATA)
		return true;
	if (rc == ERROR_BUFFER_OVERFLOW) {
		why = "adapters kept changing while being listed";
		return false;
	}
	if (rc != ERROR_SUCCESS)
		return failed(why, rc);

	for (auto *a = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buf.get());
	    a != nullptr; a = a->Next) {
		ULONG len = a->PhysicalAddressLength;
		if (len > MAX_ADAPTER_ADDRESS_LENGTH)
			len = MAX_ADAPTER_ADDRESS_LENGTH;
		if (!add_interface(out, a->AdapterName != nullptr ?
		    a->AdapterName : "", a->PhysicalAddress, len))
			return failed(why, ERROR_NOT_ENOUGH_MEMORY);
	}
	return true;
}
