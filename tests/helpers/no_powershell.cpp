// no_powershell: what the Windows stand-in hosts
// (tests/helpers/windows_hosts.bash) have in place of powershell.exe and
// pwsh.exe, so that any use of PowerShell fails and is seen. It appends
// its command line and a line feed, in UTF-8, to the file named as
// itself with ".runs" added (powershell.exe.runs beside powershell.exe),
// says on standard error that the host has no PowerShell, and exits with
// status 1.

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string
utf8(const wchar_t *text)
{
	int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr,
	    nullptr);
	if (n <= 1)
		return {};
	std::string out(static_cast<std::size_t>(n), '\0');
	WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
	out.resize(static_cast<std::size_t>(n - 1));
	return out;
}

} // namespace

int
main()
{
	std::string line = utf8(GetCommandLineW());
	wchar_t self[MAX_PATH];
	DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
	bool recorded = false;
	if (n > 0 && n < MAX_PATH) {
		std::wstring runs = std::wstring(self, n) + L".runs";
		HANDLE h = CreateFileW(runs.c_str(), FILE_APPEND_DATA,
		    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
		    FILE_ATTRIBUTE_NORMAL, nullptr);
		if (h != INVALID_HANDLE_VALUE) {
			std::string record = line + "\n";
			DWORD written = 0;
			recorded = WriteFile(h, record.data(),
			    static_cast<DWORD>(record.size()), &written, nullptr) &&
			    written == record.size();
			CloseHandle(h);
		}
	}
	std::fprintf(stderr, "no_powershell: this test host has no PowerShell"
	    "%s: %s\n", recorded ? "" : " (and the run was not recorded)",
	    line.c_str());
	return 1;
}
