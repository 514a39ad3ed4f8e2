/*
 * Gives tests a loaded driver and an application process to call it from. SetUp loads the driver
 * and creates the program, and TearDown destroys the program before unloading, so the base
 * fixture's leak check runs last. Open, Close and Control all go through that program. ControlFrom
 * places a control request's buffers in a given program's user memory, issues the request on that
 * process's handle and copies back what it returned.
 */
#include "support/driver_fixture.h"

#include <cstring>

namespace vintafs::test {

void DriverTest::SetUp() {
    KernelTest::SetUp();
    auto loaded = platform::drivers::Load(L"QuelmoVintaFS", DriverEntry);
    // On failure SetUp returns here with driver_ still null and app_ unset, so TearDown skips the
    // unload.
    ASSERT_EQ(loaded.Status, STATUS_SUCCESS);
    driver_ = loaded.Driver;
    app_ = std::make_unique<Program>("app");
}

void DriverTest::TearDown() {
    // The program goes first so its handles are closed before the driver is unloaded.
    app_.reset();
    if (driver_ != nullptr) {
        EXPECT_TRUE(platform::drivers::Unload(driver_));
    }
    // The leak and violation check runs after the unload, so anything the driver failed to free is
    // reported.
    KernelTest::TearDown();
}

PivraGlobal* DriverTest::Global() const {
    return GlobalOf(driver_);
}

PivraGlobal* GlobalOf(PDRIVER_OBJECT driver) {
    // Returns the first device whose extension carries the global identifier type. Devices without
    // an extension are skipped, and null comes back when none matches.
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
        auto* global = static_cast<PivraGlobal*>(device->DeviceExtension);
        if (global != nullptr && global->Identifier.Type == GLOBAL_IDENTIFIER_TYPE) {
            return global;
        }
    }
    return nullptr;
}

NTSTATUS DriverTest::Open(const wchar_t* name, HANDLE* handle, ACCESS_MASK access, ULONG options) {
    Program::OpenArgs args;
    args.Access = access;
    args.Options = options;
    // The cast relies on wchar_t being 16 bits wide, as on Windows. The handle is written back
    // even when the open fails.
    auto opened = app_->Open(reinterpret_cast<const char16_t*>(name), args);
    *handle = opened.Handle;
    return opened.Status;
}

NTSTATUS DriverTest::Close(HANDLE handle) {
    return app_->Close(handle);
}

DriverTest::ControlResult DriverTest::Control(HANDLE handle, ULONG code, const std::string& input,
                                              ULONG outputLength) {
    return ControlFrom(*app_, handle, code, input, outputLength);
}

ControlResult ControlFrom(Program& program, HANDLE handle, ULONG code, const std::string& input, ULONG outputLength) {
    // Everything below runs as the given program, so the buffers and the handle belong to its
    // process.
    platform::ProcessScope scope(program.Process());
    PVOID in = input.empty() ? nullptr : platform::AllocateUserMemory(input.size());
    if (in != nullptr) {
        std::memcpy(in, input.data(), input.size());
    }
    PVOID out = outputLength == 0 ? nullptr : platform::AllocateUserMemory(outputLength);
    auto* iosb = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
    ControlResult result{};
    result.Status = NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, iosb, code, in,
                                          static_cast<ULONG>(input.size()), out, outputLength);
    result.IoStatus = *iosb;
    // A warning (a buffer overflow, say) still hands the caller its Information bytes.
    if (out != nullptr && !NT_ERROR(result.Status)) {
        result.Output.assign(static_cast<const char*>(out), result.IoStatus.Information);
    }
    // The status block has already been copied out, and each buffer allocated above is freed
    // whatever the status.
    for (PVOID p : {in, out, static_cast<PVOID>(iosb)}) {
        if (p != nullptr) {
            platform::FreeUserMemory(p);
        }
    }
    return result;
}

}  // namespace vintafs::test
