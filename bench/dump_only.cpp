// The floor under mymac: its link dump and nothing else. Nothing of the
// replies is read beyond the headers that say where the dump ends, and
// nothing is written. The buffer comes from operator new, as mymac's
// does, so that both carry the same C++ run-time.

#include <cstddef>
#include <memory>

#include "link_dump.hpp"

int
main()
{
	constexpr std::size_t size = 32768;
	std::unique_ptr<nlmsghdr[]> buf(new nlmsghdr[size / sizeof(nlmsghdr)]);
	int fd = request_links();
	if (fd < 0)
		return fail("dump_only", "request");
	if (!receive_links(fd, buf.get(), size, [](const nlmsghdr *) {}))
		return fail("dump_only", "receive");
	close(fd);
	return 0;
}
