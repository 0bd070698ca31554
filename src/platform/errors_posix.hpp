// How the POSIX implementation files report a failure.
#pragma once

#include <cstring>

// Sets `why` to the C library's text for `error` and returns false.
inline bool
failed(const char *&why, int error)
{
	// Without a locale set these are the C library's own static texts.
	why = std::strerror(error);
	return false;
}
