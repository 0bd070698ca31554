// hold_open FILE READY RELEASE: holds FILE open for reading, sharing
// deletion as scanners and indexers do, makes the file READY once it
// does, and closes FILE once RELEASE exists (30 seconds at most). A
// helper of the Windows tests, run under Wine beside mymac.exe.

#include <windows.h>

#include <cstdio>

int
main(int argc, char *argv[])
{
	if (argc != 4) {
		std::fputs("usage: hold_open FILE READY RELEASE\n", stderr);
		return 2;
	}
	HANDLE h = CreateFileA(argv[1], GENERIC_READ,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
	    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		std::fprintf(stderr, "hold_open: %s: error %lu\n", argv[1],
		    GetLastError());
		return 1;
	}
	HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr,
	    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (ready == INVALID_HANDLE_VALUE)
		return 1;
	CloseHandle(ready);
	for (int i = 0; i < 300 &&
	    GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES; i++)
		Sleep(100);
	CloseHandle(h);
	return 0;
}
