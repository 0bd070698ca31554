// cmd_shell: the session command of the Windows stand-in hosts
// (tests/helpers/windows_hosts.bash), which sshd runs under Wine for
// every command a client sends. It starts cmd.exe as Windows' OpenSSH
// server starts a command in its default shell: with the command line
// "cmd.exe /c " and the command as the client sent it (sshd's
// SSH_ORIGINAL_COMMAND), not quoted again, in the user's profile
// directory, with the standard handles it was given. It waits for cmd
// and exits with its exit code. A session without a command gets cmd.exe
// alone.

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The variable NAME, or nothing when it is not set.
bool
variable(const wchar_t *name, std::wstring &value)
{
	DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
	if (n == 0)
		return false;
	value.assign(n, L'\0');
	n = GetEnvironmentVariableW(name, &value[0], n);
	value.resize(n);
	return true;
}

} // namespace

int
main()
{
	std::wstring command = L"cmd.exe";
	std::wstring original;
	if (variable(L"SSH_ORIGINAL_COMMAND", original))
		command += L" /c " + original;
	// Windows' server sets no such variable.
	SetEnvironmentVariableW(L"SSH_ORIGINAL_COMMAND", nullptr);

	wchar_t system[MAX_PATH];
	UINT length = GetSystemDirectoryW(system, MAX_PATH);
	if (length == 0 || length >= MAX_PATH) {
		std::fprintf(stderr, "cmd_shell: no system directory: error %lu\n",
		    GetLastError());
		return 1;
	}
	std::wstring cmd = std::wstring(system, length) + L"\\cmd.exe";
	std::wstring profile;
	bool in_profile = variable(L"USERPROFILE", profile);

	STARTUPINFOW start{};
	start.cb = sizeof start;
	start.dwFlags = STARTF_USESTDHANDLES;
	start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
	start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
	start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
	// Only inheritable handles reach the child.
	for (HANDLE h : { start.hStdInput, start.hStdOutput, start.hStdError })
		if (h != nullptr && h != INVALID_HANDLE_VALUE)
			SetHandleInformation(h, HANDLE_FLAG_INHERIT,
			    HANDLE_FLAG_INHERIT);
	PROCESS_INFORMATION process{};
	// Wine's CreateProcessW fails now and then with ERROR_INTERNAL_ERROR
	// when its server is busy, which a Windows host never does: a few
	// more tries keep that from passing for the host's answer.
	for (int tries = 1;; tries++) {
		// CreateProcessW may write into the command line it is given.
		std::wstring line = command;
		if (CreateProcessW(cmd.c_str(), &line[0], nullptr, nullptr,
		    TRUE, 0, nullptr, in_profile ? profile.c_str() : nullptr,
		    &start, &process))
			break;
		DWORD error = GetLastError();
		if (error != ERROR_INTERNAL_ERROR || tries == 5) {
			std::fprintf(stderr,
			    "cmd_shell: cannot run cmd.exe: error %lu\n", error);
			return 1;
		}
		Sleep(200);
	}
	CloseHandle(process.hThread);
	WaitForSingleObject(process.hProcess, INFINITE);
	DWORD code = 1;
	GetExitCodeProcess(process.hProcess, &code);
	CloseHandle(process.hProcess);
	return static_cast<int>(code);
}
