// Windows: interfaces from GetAdaptersAddresses, files through the Win32
// API.

#include "platform.hpp"

// winsock2.h must come before iphlpapi.h and windows.h.
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdlib>
#include <memory>

const char line_end[] = "\r\n";

namespace {

// Adapters can appear between the call that sizes the buffer and the
// one that fills it; the size is asked for again this often.
constexpr int list_attempts = 8;

std::string
system_message(DWORD code)
{
	char *text = nullptr;
	DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER |
	    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
	    nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
	if (n == 0 || text == nullptr)
		return "system error " + std::to_string(code);
	std::string s(text, n);
	LocalFree(text);
	// The system's texts end in a full stop and CR LF.
	while (!s.empty() && (s.back() == '\n' || s.back() == '\r' ||
	    s.back() == ' ' || s.back() == '.'))
		s.pop_back();
	return s;
}

bool
failed(std::string &why, DWORD code)
{
	why = system_message(code);
	return false;
}

} // namespace

bool
remove_entry(const char *path, std::string &why)
{
	if (DeleteFileA(path))
		return true;
	DWORD code = GetLastError();
	if (code == ERROR_FILE_NOT_FOUND)
		return true;
	// DeleteFile removes neither a directory nor a link to one: the
	// link goes as a directory does, and a real directory stays.
	DWORD attr = GetFileAttributesA(path);
	if (attr != INVALID_FILE_ATTRIBUTES &&
	    (attr & FILE_ATTRIBUTE_DIRECTORY)) {
		if (!(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
			why = "Is a directory";
			return false;
		}
		if (RemoveDirectoryA(path))
			return true;
		code = GetLastError();
	}
	return failed(why, code);
}

bool
list_interface_addresses(std::vector<net_interface> &out, std::string &why)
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
		net_interface ifc;
		if (a->AdapterName != nullptr)
			ifc.name = a->AdapterName;
		ULONG len = a->PhysicalAddressLength;
		if (len > MAX_ADAPTER_ADDRESS_LENGTH)
			len = MAX_ADAPTER_ADDRESS_LENGTH;
		if (len > 0)
			ifc.addresses.push_back(
			    format_hardware_address(a->PhysicalAddress, len));
		out.push_back(std::move(ifc));
	}
	return true;
}

bool
append_text(const char *path, std::string_view text, std::string &why)
{
	// Append-only access: every write goes to the end of the file.
	HANDLE h = CreateFileA(path, FILE_APPEND_DATA,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
	    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return failed(why, GetLastError());

	const char *p = text.data();
	std::size_t left = text.size();
	while (left > 0) {
		DWORD chunk = left > 0x40000000 ? 0x40000000 :
		    static_cast<DWORD>(left);
		DWORD n = 0;
		if (!WriteFile(h, p, chunk, &n, nullptr)) {
			DWORD code = GetLastError();
			CloseHandle(h);
			return failed(why, code);
		}
		if (n == 0) {
			CloseHandle(h);
			return failed(why, ERROR_WRITE_FAULT);
		}
		p += n;
		left -= n;
	}
	if (!CloseHandle(h))
		return failed(why, GetLastError());
	return true;
}
