// The simulated machine a command runs: the platform on the real-time clock with the driver
// loaded, a service process that serves volumes and an application process that uses them.
//
//     Machine machine;
//     std::string why;
//     if (!machine.Boot(&why)) { ... }
//     ... serve and use volumes ...
//     MachineReport report = machine.Shutdown();  // report.Clean: the verifier saw nothing
//
// The machine lives only in this process: whatever it serves is gone when the process ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "nt/ps.h"

namespace vintafs::cli {

struct MachineReport {
    bool Clean = false;
    // The verifier's violations (rule: message), empty when clean.
    std::vector<std::string> Violations;
};

class Machine {
public:
    Machine() = default;
    ~Machine();  // shuts down if Boot succeeded and Shutdown was not called
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Sets the real-time clock, installs the driver's event source, marks the verifier and loads
    // the driver; creates the service and application processes. False with the reason when the
    // driver does not load.
    // `administratorService`: the service runs as an elevated administrator, as a service that
    // mounts at a folder must (a user may have only drive letters).
    bool Boot(std::string* whyNot, bool administratorService = false);

    PEPROCESS Service() const { return service_; }
    PEPROCESS App() const { return app_; }

    // Call when every volume is unmounted and every program that used the machine has ended: ends
    // the processes, lets the driver's deletion thread delete the unmounted devices (the clock is
    // moved forward over its passes rather than waited for), unloads the driver and asks the
    // verifier what was left behind or done wrong.
    MachineReport Shutdown();

    // Event-log lines written since Boot, as the event viewer shows them.
    std::vector<std::string> EventLogLines() const;

    bool Booted() const { return driver_ != nullptr; }

private:
    void* driver_ = nullptr;
    PEPROCESS service_ = nullptr;
    PEPROCESS app_ = nullptr;
    uint64_t verifierMark_ = 0;
    uint64_t logMark_ = 0;
};

// Prints the report as "verifier: clean ..." or one line per violation on `out`.
void PrintReport(const MachineReport& report, std::FILE* out);

}  // namespace vintafs::cli
