// plant link|fifo NAME TARGET STOP: puts an entry at NAME whenever the name
// is free, as fast as it can, until STOP exists (60 seconds at most): a
// hard link to TARGET, or a FIFO (TARGET unused). It then prints how many
// entries it put there. A shell loop calling ln(1) is far too slow to
// land between a removal and the creation that follows it.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

int
main(int argc, char *argv[])
{
	bool fifo = argc == 5 && std::strcmp(argv[1], "fifo") == 0;
	if (argc != 5 || (!fifo && std::strcmp(argv[1], "link") != 0)) {
		std::fputs("usage: plant link|fifo NAME TARGET STOP\n", stderr);
		return 2;
	}
	const char *name = argv[2];
	std::time_t end = std::time(nullptr) + 60;
	unsigned long planted = 0;
	for (unsigned long i = 0;; i++) {
		int r = fifo ? mkfifo(name, 0644) : link(argv[3], name);
		if (r == 0)
			planted++;
		else if (errno != EEXIST) {
			std::fprintf(stderr, "plant: %s: %s\n", name,
			    std::strerror(errno));
			return 1;
		}
		if (i % 4096 == 0 && (access(argv[4], F_OK) == 0 ||
		    std::time(nullptr) > end))
			break;
	}
	std::printf("%lu\n", planted);
	return 0;
}
