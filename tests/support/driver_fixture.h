// A loaded driver for tests: loads it in SetUp, unloads it in TearDown (the verifier then reports
// anything it left behind), and offers the calls a Windows program would make.
#pragma once

#include <memory>
#include <string>

#include "driver/driver.h"
#include "nt/user.h"
#include "platform/driver.h"
#include "platform/process.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace vintafs::test {

// The global record among a loaded driver's devices.
PivraGlobal* GlobalOf(PDRIVER_OBJECT driver);

// What a synchronous METHOD_BUFFERED control request returned to the program that sent it.
struct ControlResult {
    NTSTATUS Status;
    IO_STATUS_BLOCK IoStatus;
    std::string Output;  // the bytes the caller received (IoStatus.Information of them)
};

// A synchronous control request from `program` on one of its handles.
ControlResult ControlFrom(Program& program, HANDLE handle, ULONG code, const std::string& input, ULONG outputLength);

class DriverTest : public KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The global record of the loaded driver.
    PivraGlobal* Global() const;

    // Opens `name` from the test's application process; returns the status.
    NTSTATUS Open(const wchar_t* name, HANDLE* handle, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE,
                  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT);

    // Closes a handle of the application process.
    NTSTATUS Close(HANDLE handle);

    // A synchronous METHOD_BUFFERED control request from the application process.
    using ControlResult = vintafs::test::ControlResult;
    ControlResult Control(HANDLE handle, ULONG code, const std::string& input, ULONG outputLength);

    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<Program> app_;
};

}  // namespace vintafs::test
