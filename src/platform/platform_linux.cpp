// Linux: interfaces from one rtnetlink link dump, files through POSIX calls.

#include "platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "netlink_linux.hpp"

const char line_end[] = "\n";

namespace {

// A dump that the kernel flags as inconsistent, because interfaces came or
// went during it, or one that brought a datagram larger than the buffer,
// is taken again; this many attempts in all.
constexpr int dump_attempts = 8;

// The listing reserves room for this many interfaces up front, so that
// it need not grow and copy what it holds; beyond them it grows as any
// string does. Until used the room is only address space: the C library
// maps so large a block on its own, and the kernel backs only the pages
// written.
constexpr std::size_t reserved_interfaces = 65536;

bool
failed(const char *&why, int error)
{
	// Without a locale set these are the C library's own static texts.
	why = std::strerror(error);
	return false;
}

bool
close_and_fail(int fd, const char *&why, int error)
{
	close(fd);
	return failed(why, error);
}

bool
request_link_dump(int fd, std::uint32_t seq)
{
	struct {
		nlmsghdr nh;
		ifinfomsg ifi;
		rtattr ext_rta;
		std::uint32_t ext_mask;
	} req;

	std::memset(&req, 0, sizeof(req));
	req.nh.nlmsg_len = sizeof(req);
	req.nh.nlmsg_type = RTM_GETLINK;
	req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.nh.nlmsg_seq = seq;
	req.ifi.ifi_family = AF_UNSPEC;
	// The statistics of virtual functions are left out of each reply:
	// nothing here reads them. Kernels that predate the flag ignore it.
	req.ext_rta.rta_type = IFLA_EXT_MASK;
	req.ext_rta.rta_len = RTA_LENGTH(sizeof(req.ext_mask));
	req.ext_mask = RTEXT_FILTER_SKIP_STATS;

	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	ssize_t n;
	do
		n = sendto(fd, &req, sizeof(req), 0,
		    reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel));
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return false;
	if (n != static_cast<ssize_t>(sizeof(req))) {
		errno = EPROTO;
		return false;
	}
	return true;
}

// A receive buffer, aligned for netlink headers and left uninitialised.
struct buffer {
	std::unique_ptr<nlmsghdr[]> data;
	std::size_t size = 0;	// in bytes

	void reserve(std::size_t bytes)
	{
		std::size_t n = (bytes + sizeof(nlmsghdr) - 1) / sizeof(nlmsghdr);
		// Not make_unique, which would zero what the kernel overwrites.
		data.reset(new nlmsghdr[n]); // NOLINT(modernize-make-unique)
		size = n * sizeof(nlmsghdr);
	}
};

// Receives one datagram into buf. Returns its whole length, which is
// larger than buf when it did not fit and was cut, 0 for a datagram not
// sent by the kernel, or -1 with errno set.
ssize_t
receive(int fd, buffer &buf)
{
	sockaddr_nl from{};
	iovec iov{};
	msghdr msg{};
	ssize_t n;

	iov.iov_base = buf.data.get();
	iov.iov_len = buf.size;
	msg.msg_name = &from;
	msg.msg_namelen = sizeof(from);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	// With MSG_TRUNC a netlink socket returns a datagram's real length
	// also when only its start fit.
	do
		n = recvmsg(fd, &msg, MSG_TRUNC);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return -1;
	if (msg.msg_namelen != sizeof(from) || from.nl_family != AF_NETLINK ||
	    from.nl_pid != 0)
		return 0;
	return n;
}

// Takes the dump once into d. A datagram larger than buf is not parsed:
// buf grows to fit it and d stays unfinished, to be taken again.
bool
dump_links(int fd, buffer &buf, link_dump &d)
{
	if (!request_link_dump(fd, d.seq)) {
		d.error = errno;
		return false;
	}
	while (!d.done) {
		ssize_t n = receive(fd, buf);
		if (n < 0) {
			d.error = errno;
			return false;
		}
		auto size = static_cast<std::size_t>(n);
		if (size > buf.size) {
			buf.reserve(size);
			return true;
		}
		if (!parse_link_dump(d, buf.data.get(), size))
			return false;
	}
	return true;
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
	// unlink(2) never follows a link and refuses a directory with
	// EISDIR. On a read-only file system it fails with EROFS even when
	// there is nothing to remove, so a failure is checked against what
	// is really there.
	if (unlink(path) == 0 || errno == ENOENT)
		return true;
	int error = errno;
	struct stat st;
	if (lstat(path, &st) != 0 && errno == ENOENT)
		return true;
	return failed(why, error);
}

bool
list_interface_addresses(interface_list &out, const char *&why)
{
	// 32 KiB is the most the kernel puts in one dump datagram unless a
	// single interface needs more.
	buffer buf;
	buf.reserve(32768);

	link_dump d;
	for (int attempt = 1; attempt <= dump_attempts; attempt++) {
		d = link_dump{};
		d.seq = static_cast<std::uint32_t>(attempt);
		reserve_interfaces(d.interfaces, reserved_interfaces);
		// Each attempt on a socket of its own: the kernel still holds
		// the rest of a dump abandoned for a datagram too large.
		int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC,
		    NETLINK_ROUTE);
		if (fd < 0)
			return failed(why, errno);
		bool taken = dump_links(fd, buf, d);
		close(fd);
		if (!taken)
			return failed(why, d.error);
		if (d.done && !d.interrupted)
			break;
	}
	if (!d.done || d.interrupted) {
		why = "interfaces kept changing while being listed";
		return false;
	}
	out = std::move(d.interfaces);
	return true;
}

bool
append_text(const char *path, std::string_view text, const char *&why)
{
	// Others may write in this directory, and may have put a link, a
	// FIFO or a hard link to some file of theirs or ours at the name since
	// it was removed: the open follows no link and never waits for a
	// reader, and only a regular file of one name is written.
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
