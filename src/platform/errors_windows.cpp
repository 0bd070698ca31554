// Windows: the system's own text for a failure.

#include "errors_windows.hpp"

#include <cstdio>

namespace {

// The system's text for `code`, in static storage.
const char *
system_message(DWORD code)
{
	static char text[512];
	DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM |
	    FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
	    sizeof(text), nullptr);
	if (n == 0) {
		(void)std::snprintf(text, sizeof(text), "system error %lu",
		    static_cast<unsigned long>(code));
		return text;
	}
	// The system's texts end in a full stop and CR LF.
	while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' ||
	    text[n - 1] == ' ' || text[n - 1] == '.'))
		text[--n] = '\0';
	return text;
}

} // namespace

bool
failed(const char *&why, DWORD code)
{
	why = system_message(code);
	return false;
}
