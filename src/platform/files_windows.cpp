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

// Whether an entry is a link, one that stands for another name (a
// symbolic link or a junction). Other reparse points are the file or
// directory itself: the placeholders of a cloud-synced folder, such as
// OneDrive's, deduplicated and compressed files.
bool
is_link(DWORD attributes, DWORD tag)
{
	return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
	    IsReparseTagNameSurrogate(tag);
}

// After an open of `path` failed, whether the entry there is a directory
// and not a link. A directory that is another program's working
// directory cannot be opened for deletion ("Sharing violation"), so this
// asks the directory listing, which needs no handle to the entry and
// describes the entry itself, never what a link names.
bool
is_real_directory(const char *path)
{
	WIN32_FIND_DATAA found;
	HANDLE h = FindFirstFileExA(path, FindExInfoBasic, &found,
	    FindExSearchNameMatch, nullptr, 0);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	FindClose(h);
	// For a reparse point the listing gives its tag in dwReserved0.
	return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
	    !is_link(found.dwFileAttributes, found.dwReserved0);
}

// Whether the file open as `h` is no longer the entry `path`, because
// another program, such as a second run started at the same moment,
// removed it first. Its name is then free, as the removal wanted; what
// may stand there now is another file, which the write appends to.
bool
gone_from(HANDLE h, const char *path)
{
	BY_HANDLE_FILE_INFORMATION mine;
	BY_HANDLE_FILE_INFORMATION there;
	if (!GetFileInformationByHandle(h, &mine))
		return false;
	HANDLE now = CreateFileA(path, FILE_READ_ATTRIBUTES,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
	    OPEN_EXISTING,
	    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (now == INVALID_HANDLE_VALUE)
		return GetLastError() == ERROR_FILE_NOT_FOUND;
	bool known = GetFileInformationByHandle(now, &there) != 0;
	CloseHandle(now);
	return known &&
	    (there.dwVolumeSerialNumber != mine.dwVolumeSerialNumber ||
	    there.nFileIndexHigh != mine.nFileIndexHigh ||
	    there.nFileIndexLow != mine.nFileIndexLow);
}

// Room for FILE_RENAME_INFO and a name of up to 63 characters.
union rename_info {
	FILE_RENAME_INFO info;
	unsigned char bytes[sizeof(FILE_RENAME_INFO) + 64 * sizeof(WCHAR)];
};

// Takes the name `path` of the open file `h` away at once. Deleting an
// open file with Windows' usual semantics only marks it, and its name
// stays until the last handle to it is closed, so a program that holds
// the old file open would get the new line appended to that doomed file.
// Where the file system has POSIX semantics the name goes at once;
// elsewhere the file is first renamed out of the way, in the same
// directory, and then marked. A deletion refused after the rename puts
// the file back under its own name: a file that cannot be removed stays
// as it was.
bool
delete_now(HANDLE h, const char *path, const char *&why)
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
		return gone_from(h, path) || failed(why, code);

	rename_info away{};
	bool renamed = false;
	for (unsigned attempt = 0; attempt < 16 && !renamed; attempt++) {
		// A bare name renames the file within its own directory.
		int n = _snwprintf(away.info.FileName, 64,
		    L"myMAC.%lu.%u.removed", GetCurrentProcessId(), attempt);
		away.info.FileNameLength = static_cast<DWORD>(n * sizeof(WCHAR));
		renamed = SetFileInformationByHandle(h, FileRenameInfo, &away,
		    sizeof(away.bytes)) != 0;
		code = GetLastError();
		if (!renamed && code != ERROR_ALREADY_EXISTS &&
		    code != ERROR_FILE_EXISTS)
			break;
	}
	if (!renamed)
		return gone_from(h, path) || failed(why, code);

	FILE_DISPOSITION_INFO later{};
	later.DeleteFile = TRUE;
	if (SetFileInformationByHandle(h, FileDispositionInfo, &later,
	    sizeof(later)))
		return true;
	code = GetLastError();
	// Back under its own name, though never over a file that has taken
	// the name since.
	rename_info back{};
	int n = MultiByteToWideChar(CP_ACP, 0, path, -1, back.info.FileName, 64);
	if (n > 1) {
		back.info.FileNameLength =
		    static_cast<DWORD>((n - 1) * sizeof(WCHAR));
		(void)SetFileInformationByHandle(h, FileRenameInfo, &back,
		    sizeof(back.bytes));
	}
	return failed(why, code);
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
		if (is_real_directory(path)) {
			why = "Is a directory";
			return false;
		}
		return failed(why, code);
	}
	FILE_ATTRIBUTE_TAG_INFO info;
	if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info,
	    sizeof(info)))
		return close_and_fail(h, why, GetLastError());
	// A link to a directory is removed as any link is; a real
	// directory stays.
	if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
	    !is_link(info.FileAttributes, info.ReparseTag)) {
		CloseHandle(h);
		why = "Is a directory";
		return false;
	}
	// Windows refuses to delete a read-only entry only when asked to,
	// which after the rename would be too late to leave it untouched.
	if (info.FileAttributes & FILE_ATTRIBUTE_READONLY)
		return close_and_fail(h, why, ERROR_ACCESS_DENIED);
	if (!delete_now(h, path, why)) {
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
	// Every write goes to the end of the file, and nothing truncates it:
	// OPEN_ALWAYS keeps what is there, and each write asks for the end
	// of the file (below). The handle has GENERIC_WRITE because that is
	// what Microsoft documents FlushFileBuffers as needing; append-only
	// access would be enough for NtFlushBuffersFile, but FlushFileBuffers
	// is not documented to accept it.
	// Others may write in this directory and may have put a link or
	// junction at the name since it was removed: it is opened as itself,
	// never followed, and only a disk file of one name, not a link, is
	// written.
	HANDLE h = CreateFileA(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
	    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
	    nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		DWORD code = GetLastError();
		if (is_real_directory(path)) {
			why = "Is a directory";
			return false;
		}
		return failed(why, code);
	}

	if (GetFileType(h) != FILE_TYPE_DISK) {
		CloseHandle(h);
		why = "Not a regular file";
		return false;
	}
	FILE_ATTRIBUTE_TAG_INFO tag;
	BY_HANDLE_FILE_INFORMATION info;
	if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag,
	    sizeof(tag)) || !GetFileInformationByHandle(h, &info))
		return close_and_fail(h, why, GetLastError());
	if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
	    is_link(tag.FileAttributes, tag.ReparseTag)) {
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
		// An offset of 0xFFFFFFFF:0xFFFFFFFF writes at the end of the
		// file, which WriteFile documents as equal to a handle opened
		// with FILE_APPEND_DATA alone; on this synchronous handle the
		// call returns when the write is done.
		OVERLAPPED at_end{};
		at_end.Offset = 0xFFFFFFFF;
		at_end.OffsetHigh = 0xFFFFFFFF;
		if (!WriteFile(h, p, chunk, &n, &at_end))
			return close_and_fail(h, why, GetLastError());
		if (n == 0)
			return close_and_fail(h, why, ERROR_WRITE_FAULT);
		p += n;
		left -= n;
	}
	// A write that the file system holds back, as an SMB share does, is
	// reported by the flush and never by the close. The flush relies on
	// the handle's GENERIC_WRITE.
	if (!FlushFileBuffers(h))
		return close_and_fail(h, why, GetLastError());
	if (!CloseHandle(h))
		return failed(why, GetLastError());
	return true;
}
