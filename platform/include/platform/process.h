// Simulated user processes: identity, handle table, DOS-devices directory and user memory.
//
// Tests and tools act as Windows programs: they create a process, allocate its user buffers, and
// make user-mode calls (NtCreateFile, NtDeviceIoControlFile, ...) from a thread running in it.
#pragma once

#include <string>

#include "nt/ps.h"
#include "platform/security.h"

namespace platform {

struct ProcessOptions {
    // Processes of one logon session share one local DOS-devices directory ("\??" resolves there
    // first, then in the global one). 0 means the global context, as for LocalSystem.
    ULONG LogonSession = 1;
    // Whom the process's primary token names: by default the user S-1-5-21-1-2-3-1001, not an
    // administrator. The System process runs as LocalSystem.
    security::TokenOptions Token = {};
};

// Creates a user process. It lives until DestroyProcess.
PEPROCESS CreateProcess(std::string name, ProcessOptions options = {});

// Ends a process: closes every handle still open in it (cleanup and close reach the drivers) and
// frees its user memory.
void DestroyProcess(PEPROCESS process);

// Runs the calling thread in `process` while the scope lives: its identity, its handle table, its
// DOS-devices context and its user memory.
class ProcessScope {
public:
    explicit ProcessScope(PEPROCESS process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    void* saved_;
};

// User memory of the current process: probes accept exactly these ranges (read-only ones only for
// reading). The memory is zero-filled and starts at a multiple of `alignment` (a power of two, at
// least 16).
PVOID AllocateUserMemory(SIZE_T size, bool writable = true, SIZE_T alignment = 16);
void FreeUserMemory(PVOID address);

// True when [address, address + length) lies in user memory of the current process (writable
// memory when `writable` is set): exactly what a probe of the range accepts.
bool IsUserMemory(const void* address, SIZE_T length, bool writable);

}  // namespace platform
