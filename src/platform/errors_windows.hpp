// How the Windows implementation files report a failure.
#pragma once

#include <windows.h>

// Sets `why` to the system's text for `code`, in static storage, and
// returns false.
bool failed(const char *&why, DWORD code);
