// Booting and shutting down the simulated machine.

#include "tools/vintafs/machine.h"

#include <chrono>

#include "driver/driver.h"
#include "driver_messages.h"
#include "platform/clock.h"
#include "platform/driver.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/verifier.h"

namespace vintafs::cli {

// Shuts down only while a driver is loaded. Driver_ is null both after a failed Boot and after an
// explicit Shutdown, so nothing is unloaded twice. The report is thrown away here, so callers who
// want the verifier's findings must call Shutdown themselves.
Machine::~Machine() {
    if (driver_ != nullptr) {
        Shutdown();
    }
}

// The verifier and event log marks are taken before the driver loads, so later leak checks and
// EventLogLines cover only this run. If loading fails, driver_ stays null and the destructor does
// nothing.
bool Machine::Boot(std::string* whyNot, bool administratorService) {
    platform::clock::SetMode(platform::clock::Mode::RealTime);
    platform::SetCurrentThreadName("vintafs main");
    vintafs::messages::InstallEventSource();
    verifierMark_ = platform::verifier::Mark();
    logMark_ = platform::eventlog::EventLogMark();
    auto loaded = platform::drivers::Load(L"QuelmoVintaFS", DriverEntry);
    if (!NT_SUCCESS(loaded.Status)) {
        if (whyNot != nullptr) {
            // Sixty-four bytes hold the fixed wording plus eight hex digits, and snprintf would
            // truncate rather than overrun.
            char text[64];
            std::snprintf(text, sizeof(text), "the driver did not load (status 0x%08X)",
                          static_cast<unsigned>(loaded.Status));
            *whyNot = text;
        }
        return false;
    }
    driver_ = loaded.Driver;
    // Only the service process gets an administrator token, and only when asked. The app process
    // uses default options.
    platform::ProcessOptions serviceOptions;
    serviceOptions.Token.Administrator = administratorService;
    service_ = platform::CreateProcess("vintafs service", serviceOptions);
    app_ = platform::CreateProcess("vintafs app");
    return true;
}

MachineReport Machine::Shutdown() {
    MachineReport report;
    if (driver_ == nullptr) {
        return report;
    }
    // Both processes are destroyed before the driver unloads. A null entry, such as a process that
    // was never created, is skipped.
    for (PEPROCESS* process : {&app_, &service_}) {
        if (*process != nullptr) {
            platform::DestroyProcess(*process);
            *process = nullptr;
        }
    }
    // Unmounted devices go on the deletion thread's fourth pass, its passes 5 s apart. Nothing
    // else runs on the machine now, so rather than wait for them the clock is stopped and moved
    // over those passes.
    platform::clock::SetMode(platform::clock::Mode::Test);
    platform::clock::Advance(std::chrono::seconds(25));
    bool unloaded = platform::drivers::Unload(static_cast<PDRIVER_OBJECT>(driver_));
    // Driver_ is cleared before the checks run, so a second Shutdown or the destructor returns
    // early.
    driver_ = nullptr;
    // Checks leaks against the mark taken at Boot, then turns each verifier violation into a
    // "rule: message" line.
    platform::verifier::CheckLeaks(verifierMark_);
    for (const auto& violation : platform::verifier::Take()) {
        report.Violations.push_back(violation.Rule + ": " + violation.Message);
    }
    // A driver that refuses to unload counts as a violation even when the verifier itself flagged
    // nothing.
    if (!unloaded) {
        report.Violations.push_back("unload: the driver refused to unload");
    }
    // Clean is true exactly when no line was gathered by either check.
    report.Clean = report.Violations.empty();
    return report;
}

// Formats each event log entry recorded since Boot's mark. It reads only logMark_, so it still
// works after Shutdown.
std::vector<std::string> Machine::EventLogLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : platform::eventlog::EventLogSince(logMark_)) {
        lines.push_back(platform::eventlog::FormatEntry(entry));
    }
    return lines;
}

// Prints a single summary line when the report is clean, otherwise one "verifier:" line per
// violation, in the order they were gathered.
void PrintReport(const MachineReport& report, std::FILE* out) {
    if (report.Clean) {
        std::fprintf(out, "verifier: clean (no violation; no pool block, thread, device or handle left behind)\n");
        return;
    }
    for (const std::string& line : report.Violations) {
        std::fprintf(out, "verifier: %s\n", line.c_str());
    }
}

}  // namespace vintafs::cli
