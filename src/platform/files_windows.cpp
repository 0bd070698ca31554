// Windows: the run's files and process through the Win32 API.

#include "files.hpp"

#include <windows.h>

#include <cstdio>

#include "errors_windows.hpp"

const char line_end[] = "\r\n";

namespace {

// Windows 10 1607 and later take FileDispositionInfoEx; MinGW-w64 declares
// it only for a _WIN32_WINNT beyond any release's, so it is named here.
constexpr auto file_disposition_info_ex =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

bool
close_and_fail(HANDLE h, const char *&why, DWORD code)
{
	CloseHandle(h);
	return failed(why, code);
}

// Takes the name of the open file `h` away at once. Deleting an open
// file with Windows' usual semantics only marks it, and its name stays
// until the last handle to it is closed, so a program that holds the old
// file open would get the new line appended to that doomed file. Where
// the file system has POSIX semantics the name goes at once; elsewhere
// the file is first renamed out of the way, in the same directory.
bool
delete_now(HANDLE h, const char *&why)
{
	FILE_DISPOSITION_INFO_EX now{};
	now.Flags = FILE_DISPOSITION_FLAG_DELETE |
	    FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
	if (SetFileInformationByHandle(h, file_disposition_info_ex, &now,
	    sizeof(now)))
		return true;
	DWORD code = GetLastError();
	if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED &&
	    code != ERROR_INVALID_FUNCTION && code != ERROR_CALL_NOT_IMPLEMENTED)
		return failed(why, code);

	// Room for FILE_RENAME_INFO and its name.
	union {
		FILE_RENAME_INFO info;
		unsigned char bytes[sizeof(FILE_RENAME_INFO) + 64 * sizeof(WCHAR)];
	} rename{};
	bool renamed = false;
	for (unsigned attempt = 0; attempt < 16 && !renamed; attempt++) {
		// A bare name renames the file within its own directory.
		int n = _snwprintf(rename.info.FileName, 64,
		    L"myMAC.%lu.%u.removed", GetCurrentProcessId(), attempt);
		rename.info.FileNameLength = static_cast<DWORD>(n * sizeof(WCHAR));
		renamed = SetFileInformationByHandle(h, FileRenameInfo, &rename,
		    sizeof(rename.bytes)) != 0;
		code = GetLastError();
		if (!renamed && code != ERROR_ALREADY_EXISTS &&
		    code != ERROR_FILE_EXISTS)
			return failed(why, code);
	}
	if (!renamed)
		return failed(why, code);

	FILE_DISPOSITION_INFO later{};
	later.DeleteFile = TRUE;
	if (SetFileInformationByHandle(h, FileDispositionInfo, &later,
	    sizeof(later)))
		return true;
	return failed(why, GetLastError());
}

} // namespace

bool
prepare_process(const char *& /*why*/)
{
	// Never wait for someone to dismiss a dialog box about a missing
	// disk: fail instead.
	SetErrorMode(SetErrorMode(0) | SEM_FAILCRITICALERRORS |
	    SEM_NOOPENFILEERRORBOX);
	return true;
}

bool
remove_entry(const char *path, const char *&why)
{
	// The entry itself, never what a symbolic link or junction names.
	HANDLE h = CreateFileA(path, DELETE | FILE_READ_ATTRIBUTES,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
	    OPEN_EXISTING,
	    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		DWORD code = GetLastError();
		if (code == ERROR_FILE_NOT_FOUND)
			return true;
		return failed(why, code);
	}
	BY_HANDLE_FILE_INFORMATION info;
	if (!GetFileInformationByHandle(h, &info))
		return close_and_fail(h, why, GetLastError());
	// A link to a directory is removed as any link is; a real
	// directory stays.
	if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
	    !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
		CloseHandle(h);
		why = "Is a directory";
		return false;
	}
	if (!delete_now(h, why)) {
		CloseHandle(h);
		return false;
	}
	if (!CloseHandle(h))
		return failed(why, GetLastError());
	return true;
}

bool
append_text(const char *path, std::string_view text, const char *&why)
{
	// Append-only access: every write goes to the end of the file.
	// Others may write in this directory and may have put a link or
	// junction at the name since it was removed: it is opened as itself,
	// never followed, and only a disk file of one name, not a reparse
	// point, is written.
	HANDLE h = CreateFileA(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
	    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
	    nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return failed(why, GetLastError());

	BY_HANDLE_FILE_INFORMATION info;
	if (GetFileType(h) != FILE_TYPE_DISK) {
		CloseHandle(h);
		why = "Not a regular file";
		return false;
	}
	if (!GetFileInformationByHandle(h, &info))
		return close_and_fail(h, why, GetLastError());
	if (info.dwFileAttributes &
	    (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
		CloseHandle(h);
		why = "Not a regular file";
		return false;
	}
	if (info.nNumberOfLinks > 1) {
		CloseHandle(h);
		why = "Too many links";
		return false;
	}

	const char *p = text.data();
	std::size_t left = text.size();
	while (left > 0) {
		DWORD chunk = left > 0x40000000 ? 0x40000000 :
		    static_cast<DWORD>(left);
		DWORD n = 0;
		if (!WriteFile(h, p, chunk, &n, nullptr))
			return close_and_fail(h, why, GetLastError());
		if (n == 0)
			return close_and_fail(h, why, ERROR_WRITE_FAULT);
		p += n;
		left -= n;
	}
	if (!CloseHandle(h))
		return failed(why, GetLastError());
	return true;
}
