// hold_open FILE READY RELEASE [map]: holds FILE open for reading,
// sharing deletion as scanners and indexers do, makes the file READY once
// it does, and closes FILE once RELEASE exists (30 seconds at most). With
// "map" it also maps FILE for writing, as a program that works on a file
// in memory does, which stops Windows from deleting it. A helper of the
// Windows tests, run under Wine beside mymac.exe.

#include <windows.h>

#include <cstdio>
#include <cstring>

int
main(int argc, char *argv[])
{
	bool map = argc == 5 && std::strcmp(argv[4], "map") == 0;
	if (argc != 4 && !map) {
		std::fputs("usage: hold_open FILE READY RELEASE [map]\n", stderr);
		return 2;
	}
	HANDLE h = CreateFileA(argv[1],
	    map ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
	    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		std::fprintf(stderr, "hold_open: %s: error %lu\n", argv[1],
		    GetLastError());
		return 1;
	}
	HANDLE mapping = nullptr;
	void *view = nullptr;
	if (map) {
		mapping = CreateFileMappingA(h, nullptr, PAGE_READWRITE, 0, 0,
		    nullptr);
		view = mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) :
		    nullptr;
		if (!view) {
			std::fprintf(stderr, "hold_open: %s: cannot map: error %lu\n",
			    argv[1], GetLastError());
			return 1;
		}
	}
	HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr,
	    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (ready == INVALID_HANDLE_VALUE)
		return 1;
	CloseHandle(ready);
	for (int i = 0; i < 300 &&
	    GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES; i++)
		Sleep(100);
	if (map) {
		UnmapViewOfFile(view);
		CloseHandle(mapping);
	}
	CloseHandle(h);
	return 0;
}
