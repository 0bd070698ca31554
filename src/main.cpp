// mymac: write the host's hardware addresses to ./myMAC as one line.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "mac.hpp"
#include "platform/files.hpp"
#include "platform/interfaces.hpp"

namespace {

constexpr char out_path[] = "myMAC";

// What the run is doing, which is what a failure there failed to do.
const char *step = "cannot start";

[[noreturn]] void
fail(const char *why)
{
	// Nothing is left to tell if standard error fails too.
	(void)std::fprintf(stderr, "mymac: %s: %s\n", step, why);
	std::exit(1);
}

// Memory running out is a failure of the step at hand like any other:
// nothing is thrown that could escape, and nothing needs memory to say so.
void
out_of_memory()
{
	fail(std::strerror(ENOMEM));
}

} // namespace

int
main()
{
	const char *why = nullptr;
	interface_list interfaces;
	std::string mac;

	std::set_new_handler(out_of_memory);
	step = "cannot reopen a closed standard stream";
	if (!prepare_process(why))
		fail(why);

	step = "cannot remove myMAC";
	if (!remove_entry(out_path, why))
		fail(why);

	step = "cannot list network interfaces";
	if (!list_interface_addresses(interfaces, why))
		fail(why);
	mac = collect_hardware_addresses(interfaces);
	mac += line_end;

	step = "cannot write myMAC";
	if (!append_text(out_path, mac, why))
		fail(why);
	return 0;
}
