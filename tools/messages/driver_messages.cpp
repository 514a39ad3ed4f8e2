/*
 * Registers the build-generated message table under kEventSource with the platform event log, and
 * aborts with the log's reason if registration fails.
 */
#include "driver_messages.h"

#include <cstdio>
#include <cstdlib>

#include "platform/eventlog.h"

namespace vintafs::messages {

void InstallEventSource() {
    auto result = platform::eventlog::RegisterMessageTable(kEventSource, Table());
    if (!result.Registered) {
        std::fprintf(stderr, "fatal: %s\n", result.Problem.c_str());
        std::abort();
    }
}

}  // namespace vintafs::messages
