// Serving hand-made messages with the kit, without a driver: messages built as the driver lays
// them out, and a worker whose answers the test receives.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mount_state.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace vintafs::test {

// Messages, each exactly as long as its Length (so that reading past it is caught).
namespace messages {
std::vector<uint8_t> Create(uint32_t serial, std::u16string_view path, uint32_t disposition = 1,
                            uint32_t options = 0, uint32_t flags = 0);
// Cleanup (18), close (2) and flush (9): the path alone.
std::vector<uint8_t> PathOnly(uint8_t major, uint32_t serial, uint64_t context, std::u16string_view path);
std::vector<uint8_t> Directory(uint32_t serial, uint64_t context, uint32_t informationClass, uint32_t fileIndex,
                               uint32_t bufferLength, std::u16string_view path, std::u16string_view pattern,
                               uint32_t flags = 0);
std::vector<uint8_t> Read(uint32_t serial, uint64_t context, int64_t offset, uint32_t length, std::u16string_view path);
std::vector<uint8_t> Write(uint32_t serial, uint64_t context, int64_t offset, std::string_view data,
                           std::u16string_view path, uint32_t fileFlags = 0);
std::vector<uint8_t> QueryInformation(uint32_t serial, uint64_t context, uint32_t informationClass,
                                      uint32_t bufferLength, std::u16string_view path);
std::vector<uint8_t> SetInformation(uint32_t serial, uint64_t context, uint32_t informationClass,
                                    const std::vector<uint8_t>& data, std::u16string_view path);
std::vector<uint8_t> Rename(uint32_t serial, uint64_t context, std::u16string_view path, std::u16string_view target,
                            bool replace);
std::vector<uint8_t> QuerySecurity(uint32_t serial, uint64_t context, uint32_t information, std::u16string_view path);
std::vector<uint8_t> SetSecurity(uint32_t serial, uint64_t context, uint32_t information,
                                 const std::vector<uint8_t>& descriptor, std::u16string_view path);
std::vector<uint8_t> Lock(uint32_t serial, uint64_t context, uint8_t minor, uint64_t offset, uint64_t length,
                          std::u16string_view path);
std::vector<uint8_t> QueryVolume(uint32_t serial, uint32_t informationClass, uint32_t bufferLength);

// Reads and writes fields of a built message.
template <typename T>
void Set(std::vector<uint8_t>& message, size_t offset, T value) {
    std::memcpy(message.data() + offset, &value, sizeof(value));
}
}  // namespace messages

// An answer the worker sent.
struct Answer {
    EventInformation Header{};
    std::vector<uint8_t> Data;  // BufferLength bytes (none for a write)
};

// A worker of a mount that is never made, serving `fs` in a process of the test.
class KitHarness {
public:
    explicit KitHarness(FileSystem& fs, MountOptions options = {});
    ~KitHarness();

    // Serves a message; the answer, or nothing when none was sent.
    std::optional<Answer> Serve(const std::vector<uint8_t>& message);
    // Opens `path` through a create message and returns the handle's context (0 on failure).
    uint64_t Open(std::u16string_view path, uint32_t options = 0);

private:
    static void Capture(void* context, std::span<const uint8_t> reply);

    Program program_{"kit-harness"};
    std::unique_ptr<platform::ProcessScope> scope_;
    std::unique_ptr<detail::MountState> mount_;
    std::unique_ptr<detail::Worker> worker_;
    std::optional<Answer> last_;
    uint32_t serial_ = 1000;
};

}  // namespace vintafs::test
