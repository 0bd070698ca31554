// deny_syscall CALL ERRNO COMMAND [ARG...]: runs COMMAND with the system
// call CALL failing with ERRNO, by a seccomp filter, so that a test can
// make the host refuse what the program asks of it. CALL is one of
// netlink-socket (socket(2) for AF_NETLINK only), sendto and recvmsg.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

sock_filter
stmt(unsigned short code, unsigned k)
{
	return BPF_STMT(code, k);
}

sock_filter
jump(unsigned short code, unsigned k, unsigned char jt, unsigned char jf)
{
	return BPF_JUMP(code, k, jt, jf);
}

[[noreturn]] void
usage()
{
	std::fputs("usage: deny_syscall netlink-socket|sendto|recvmsg ERRNO "
	    "COMMAND [ARG...]\n", stderr);
	std::exit(2);
}

} // namespace

int
main(int argc, char *argv[])
{
	if (argc < 4)
		usage();
	std::string call = argv[1];
	unsigned err = static_cast<unsigned>(std::atoi(argv[2]));
	const unsigned deny = SECCOMP_RET_ERRNO | (err & SECCOMP_RET_DATA);

	std::vector<sock_filter> f = {
		stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
		jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
		stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
	};
	if (call == "netlink-socket") {
		f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3));
		f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS,
		    offsetof(seccomp_data, args[0])));
		f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1));
		f.push_back(stmt(BPF_RET | BPF_K, deny));
	} else if (call == "sendto" || call == "recvmsg") {
		unsigned nr = call == "sendto" ? __NR_sendto : __NR_recvmsg;
		f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
		f.push_back(stmt(BPF_RET | BPF_K, deny));
	} else {
		usage();
	}
	f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

	sock_fprog prog{};
	prog.len = static_cast<unsigned short>(f.size());
	prog.filter = f.data();
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
		std::perror("deny_syscall: seccomp");
		return 2;
	}
	execvp(argv[3], argv + 3);
	std::perror("deny_syscall: exec");
	return 2;
}
