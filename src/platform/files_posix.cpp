// POSIX hosts: the run's files and process through POSIX calls.

#include "files.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errors_posix.hpp"

const char line_end[] = "\n";

namespace {

bool
close_and_fail(int fd, const char *&why, int error)
{
	close(fd);
	return failed(why, error);
}

} // namespace

bool
prepare_process(const char *&why)
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		// The lowest free descriptor is this one.
		int null = open("/dev/null", O_RDWR);
		if (null < 0)
			return failed(why, errno);
	}
	// A write to a pipe without a reader, or past a file size limit,
	// should fail with EPIPE or EFBIG, not end the process before it
	// can say so.
	(void)std::signal(SIGPIPE, SIG_IGN);
	(void)std::signal(SIGXFSZ, SIG_IGN);
	return true;
}

bool
remove_entry(const char *path, const char *&why)
{
	// unlink(2) never follows a link and never removes a directory. On
	// a read-only file system it fails with EROFS even when there is
	// nothing to remove, so a failure is checked against what is really
	// there.
	if (unlink(path) == 0 || errno == ENOENT)
		return true;
	int error = errno;
	struct stat st;
	if (lstat(path, &st) != 0) {
		if (errno == ENOENT)
			return true;
	} else if (S_ISDIR(st.st_mode) && error == EPERM) {
		// Linux refuses a directory with EISDIR; macOS and the BSDs
		// with EPERM, as POSIX allows. Both are told as a directory.
		error = EISDIR;
	}
	return failed(why, error);
}

bool
append_text(const char *path, std::string_view text, const char *&why)
{
	// Others may write in this directory, and may have put a link, a
	// FIFO or a hard link to some file of theirs or ours at the name since
	// it was removed: the open follows no link and never waits for a
	// reader, and only a regular file of one name is written. Linux and
	// macOS refuse a link here with ELOOP (FreeBSD with EMLINK) and a
	// FIFO without a reader with ENXIO.
	int fd;
	do
		fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW |
		    O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
	while (fd < 0 && errno == EINTR);
	if (fd < 0)
		return failed(why, errno);

	struct stat st;
	if (fstat(fd, &st) != 0)
		return close_and_fail(fd, why, errno);
	if (!S_ISREG(st.st_mode)) {
		close(fd);
		why = "Not a regular file";
		return false;
	}
	if (st.st_nlink > 1)
		return close_and_fail(fd, why, EMLINK);

	const char *p = text.data();
	std::size_t left = text.size();
	while (left > 0) {
		ssize_t n = write(fd, p, left);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return close_and_fail(fd, why, n < 0 ? errno : EIO);
		p += n;
		left -= static_cast<std::size_t>(n);
	}
	// Errors of delayed writes (NFS, a full disk) surface at close. The
	// descriptor is gone whatever close returns, so it is never retried;
	// an interrupted close may have lost the data and is a failure too.
	if (close(fd) != 0)
		return failed(why, errno);
	return true;
}
