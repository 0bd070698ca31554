// deny_syscall CALL ERRNO COMMAND [ARG...]: runs COMMAND with the system
// call CALL failing with ERRNO, by a seccomp filter, so that a test can
// make the host refuse what the program asks of it. CALL is one of
// netlink-socket (socket(2) for AF_NETLINK only), other-sockets (socket(2)
// for every family but AF_NETLINK, as systemd's
// RestrictAddressFamilies=AF_NETLINK does), sendto and recvmsg.
//
// Where the C library may reach the calls through socketcall(2), as
// glibc does on s390x, that is refused too; socketcall's arguments lie in
// memory, out of the filter's reach, so there any socket(2) is refused.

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
#include <linux/net.h>
#include <sys/syscall.h>
#include <unistd.h>

// The audit architecture the kernel reports for this program's system
// calls, which the filter must match before it can read their numbers.
#if defined(__x86_64__) && defined(__ILP32__)
#error "x32: system call numbers carry __X32_SYSCALL_BIT; not handled"
#elif defined(__x86_64__)
#define MYMAC_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define MYMAC_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
#define MYMAC_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && !defined(__ARMEB__)
#define MYMAC_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__riscv) && __riscv_xlen == 64
#define MYMAC_AUDIT_ARCH AUDIT_ARCH_RISCV64
#elif defined(__s390x__)
#define MYMAC_AUDIT_ARCH AUDIT_ARCH_S390X
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define MYMAC_AUDIT_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__powerpc64__)
#define MYMAC_AUDIT_ARCH AUDIT_ARCH_PPC64
#else
#error "no audit architecture known for this CPU"
#endif

namespace {

// The filter loads 32-bit words; an argument is 64 bits wide, and its low
// word, which holds an int argument, comes second on a big-endian CPU.
constexpr unsigned arg0_low = offsetof(seccomp_data, args[0]) +
    (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);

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
	std::fputs("usage: deny_syscall "
	    "netlink-socket|other-sockets|sendto|recvmsg ERRNO "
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

	unsigned nr = 0;
	unsigned sub = 0;
	const bool netlink = call == "netlink-socket";
	const bool family = netlink || call == "other-sockets";
	if (family) {
		nr = __NR_socket;
		sub = SYS_SOCKET;
	} else if (call == "sendto") {
		nr = __NR_sendto;
		sub = SYS_SENDTO;
	} else if (call == "recvmsg") {
		nr = __NR_recvmsg;
		sub = SYS_RECVMSG;
	} else {
		usage();
	}

	std::vector<sock_filter> f = {
		stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
		jump(BPF_JMP | BPF_JEQ | BPF_K, MYMAC_AUDIT_ARCH, 1, 0),
		stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
	};
	if (family) {
		// Past the denial when the family is not (netlink-socket) or
		// is (other-sockets) AF_NETLINK.
		f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3));
		f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, arg0_low));
		f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK,
		    netlink ? 0 : 1, netlink ? 1 : 0));
		f.push_back(stmt(BPF_RET | BPF_K, deny));
	} else {
		f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
		f.push_back(stmt(BPF_RET | BPF_K, deny));
	}
#ifdef __NR_socketcall
	f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
	f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_socketcall, 0, 3));
	f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, arg0_low));
	f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, sub, 0, 1));
	f.push_back(stmt(BPF_RET | BPF_K, deny));
#else
	(void)sub;
#endif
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
