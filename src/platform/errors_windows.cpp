// Windows: the system's own text for a failure.

#include "errors_windows.hpp"

#include <cstdio>

namespace {

// The system's text for `code`, in static storage, in the code page that
// whoever reads standard error will decode it with: the console's output
// code page when standard error is a console, which shows the bytes it is
// given in that page, the ANSI code page otherwise, as for a file or a
// pipe. Nothing is allocated: this must work when memory has run out.
const char *
system_message(DWORD code)
{
	static WCHAR wide[512];
	// No code page takes more than four bytes for one UTF-16 unit.
	static char text[4 * 512 + 1];
	// The system's texts are laid out in lines; the width mask joins
	// them, so that the diagnostic stays one line.
	DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM |
	    FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
	    nullptr, code, 0, wide, sizeof(wide) / sizeof(wide[0]), nullptr);
	// A line break written into the text itself is kept by the mask.
	for (DWORD i = 0; i < n; i++)
		if (wide[i] == L'\r' || wide[i] == L'\n')
			wide[i] = L' ';
	// The texts end in a full stop, then a line break.
	while (n > 0 && (wide[n - 1] == L' ' || wide[n - 1] == L'.'))
		n--;

	UINT page = CP_ACP;
	DWORD mode = 0;
	if (GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode))
		page = GetConsoleOutputCP();
	int bytes = n == 0 ? 0 : WideCharToMultiByte(page, 0, wide,
	    static_cast<int>(n), text, sizeof(text) - 1, nullptr, nullptr);
	if (bytes <= 0) {
		(void)std::snprintf(text, sizeof(text), "system error %lu",
		    static_cast<unsigned long>(code));
		return text;
	}
	text[bytes] = '\0';
	return text;
}

} // namespace

bool
failed(const char *&why, DWORD code)
{
	why = system_message(code);
	return false;
}
