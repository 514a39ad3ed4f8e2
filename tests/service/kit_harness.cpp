// Serving hand-made messages with the kit, without a driver.

#include "service/kit_harness.h"

#include <cstring>

namespace vintafs::test {

namespace messages {

namespace {

// Builds a zero-filled message of exactly `length` bytes and copies in only the header part of
// EventContext, up to where Operation begins. Every operation field therefore starts at zero until
// a builder sets it. MountId, ProcessId and the Length field are filled here for every message.
std::vector<uint8_t> Header(uint8_t major, uint32_t serial, uint64_t context, size_t length) {
    std::vector<uint8_t> message(length, 0);
    EventContext header{};
    header.Length = static_cast<uint32_t>(length);
    header.MountId = 1;
    header.SerialNumber = serial;
    header.ProcessId = 42;
    header.MajorFunction = major;
    header.Context = context;
    std::memcpy(message.data(), &header, offsetof(EventContext, Operation));
    return message;
}

// Copies the UTF-16 code units, two bytes each, without a terminator. The terminator is the zero
// already in the buffer, so the caller must have sized the message to hold offset plus the text.
void PutText(std::vector<uint8_t>& message, size_t offset, std::u16string_view text) {
    std::memcpy(message.data() + offset, text.data(), text.size() * 2);
}

// Byte length of UTF-16 text; for example, u"\\a.txt" has 6 units, giving 12.
uint32_t Bytes(std::u16string_view text) {
    return static_cast<uint32_t>(text.size() * 2);
}

}  // namespace

// The message length adds 2 after the path so that a zeroed terminator follows the text. Name and
// path offsets count from the end of the header, which is why the path is written at
// EVENT_CONTEXT_HEADER_LENGTH + pathOffset.
std::vector<uint8_t> Create(uint32_t serial, std::u16string_view path, uint32_t disposition, uint32_t options,
                            uint32_t flags) {
    // The name blocks are empty (eight zero bytes each), the path follows them.
    const uint32_t pathOffset = EVENT_CREATE_APPENDED_OFFSET + 16;
    auto message = Header(0, serial, 0, EVENT_CONTEXT_HEADER_LENGTH + pathOffset + Bytes(path) + 2);
    Set(message, offsetof(EventContext, Flags), flags);
    Set(message, offsetof(EventContext, Operation.Create.ObjectNameOffset), uint32_t{EVENT_CREATE_APPENDED_OFFSET});
    Set(message, offsetof(EventContext, Operation.Create.ObjectTypeNameOffset),
        uint32_t{EVENT_CREATE_APPENDED_OFFSET + 8});
    // A fixed access mask is used for every create built here.
    Set(message, offsetof(EventContext, Operation.Create.DesiredAccess), uint32_t{0x12019F});
    // The disposition goes in the top byte and the options in the low 24 bits; for example,
    // disposition 1 with options 0x40 gives 0x01000040.
    Set(message, offsetof(EventContext, Operation.Create.CreateOptions), (disposition << 24) | options);
    Set(message, offsetof(EventContext, Operation.Create.ShareAccess), uint32_t{3});
    Set(message, offsetof(EventContext, Operation.Create.FileNameLength), Bytes(path));
    Set(message, offsetof(EventContext, Operation.Create.FileNameOffset), pathOffset);
    PutText(message, EVENT_CONTEXT_HEADER_LENGTH + pathOffset, path);
    return message;
}

// One layout serves every major code passed in, with the path written through the Cleanup fields.
std::vector<uint8_t> PathOnly(uint8_t major, uint32_t serial, uint64_t context, std::u16string_view path) {
    auto message = Header(major, serial, context, EVENT_CONTEXT_FIXED_LENGTH + Bytes(path));
    Set(message, offsetof(EventContext, Operation.Cleanup.FileNameLength), Bytes(path));
    PutText(message, offsetof(EventContext, Operation.Cleanup.FileName), path);
    return message;
}

std::vector<uint8_t> Directory(uint32_t serial, uint64_t context, uint32_t informationClass, uint32_t fileIndex,
                               uint32_t bufferLength, std::u16string_view path, std::u16string_view pattern,
                               uint32_t flags) {
    // Major 12 with minor 1; the length covers both texts back to back.
    auto message = Header(12, serial, context, EVENT_CONTEXT_FIXED_LENGTH + Bytes(path) + Bytes(pattern));
    message[offsetof(EventContext, MinorFunction)] = 1;
    Set(message, offsetof(EventContext, Flags), flags);
    Set(message, offsetof(EventContext, Operation.Directory.FileInformationClass), informationClass);
    Set(message, offsetof(EventContext, Operation.Directory.FileIndex), fileIndex);
    Set(message, offsetof(EventContext, Operation.Directory.BufferLength), bufferLength);
    Set(message, offsetof(EventContext, Operation.Directory.DirectoryNameLength), Bytes(path));
    Set(message, offsetof(EventContext, Operation.Directory.SearchPatternLength), Bytes(pattern));
    // With an empty pattern the offset stays 0. Otherwise it equals the path's byte length; for
    // example, path u"\\dir" gives 8.
    Set(message, offsetof(EventContext, Operation.Directory.SearchPatternOffset),
        pattern.empty() ? 0u : Bytes(path));
    PutText(message, EVENT_DIRECTORY_NAME_OFFSET, path);
    // The pattern starts two bytes past the end of the path, leaving a zero code unit between
    // them. With u"\\dir" it lands at EVENT_DIRECTORY_NAME_OFFSET + 10.
    PutText(message, EVENT_DIRECTORY_NAME_OFFSET + Bytes(path) + 2, pattern);
    return message;
}

std::vector<uint8_t> Read(uint32_t serial, uint64_t context, int64_t offset, uint32_t length,
                          std::u16string_view path) {
    auto message = Header(3, serial, context, EVENT_CONTEXT_FIXED_LENGTH + Bytes(path));
    // Read messages are always marked as synchronous I/O.
    Set(message, offsetof(EventContext, FileFlags), uint32_t{EVENT_FILE_SYNCHRONOUS_IO});
    Set(message, offsetof(EventContext, Operation.Read.ByteOffset), offset);
    Set(message, offsetof(EventContext, Operation.Read.BufferLength), length);
    Set(message, offsetof(EventContext, Operation.Read.FileNameLength), Bytes(path));
    PutText(message, offsetof(EventContext, Operation.Read.FileName), path);
    return message;
}

std::vector<uint8_t> Write(uint32_t serial, uint64_t context, int64_t offset, std::string_view data,
                           std::u16string_view path, uint32_t fileFlags) {
    // The data follows the path and its two-byte zero terminator; a 6-byte path puts it at
    // EVENT_WRITE_NAME_OFFSET + 8. The caller's fileFlags are stored as given.
    const uint32_t dataOffset = EVENT_WRITE_NAME_OFFSET + Bytes(path) + 2;
    auto message = Header(4, serial, context, EVENT_CONTEXT_FIXED_LENGTH + Bytes(path) + data.size());
    Set(message, offsetof(EventContext, FileFlags), fileFlags);
    Set(message, offsetof(EventContext, Operation.Write.ByteOffset), offset);
    Set(message, offsetof(EventContext, Operation.Write.BufferLength), static_cast<uint32_t>(data.size()));
    Set(message, offsetof(EventContext, Operation.Write.BufferOffset), dataOffset);
    Set(message, offsetof(EventContext, Operation.Write.FileNameLength), Bytes(path));
    PutText(message, EVENT_WRITE_NAME_OFFSET, path);
    // The bytes of `data` are copied raw, with no conversion.
    std::memcpy(message.data() + dataOffset, data.data(), data.size());
    return message;
}

std::vector<uint8_t> QueryInformation(uint32_t serial, uint64_t context, uint32_t informationClass,
                                      uint32_t bufferLength, std::u16string_view path) {
    auto message = Header(5, serial, context, EVENT_CONTEXT_FIXED_LENGTH + Bytes(path));
    Set(message, offsetof(EventContext, Operation.QueryInformation.FileInformationClass), informationClass);
    Set(message, offsetof(EventContext, Operation.QueryInformation.BufferLength), bufferLength);
    Set(message, offsetof(EventContext, Operation.QueryInformation.FileNameLength), Bytes(path));
    PutText(message, offsetof(EventContext, Operation.QueryInformation.FileName), path);
    return message;
}

std::vector<uint8_t> SetInformation(uint32_t serial, uint64_t context, uint32_t informationClass,
                                    const std::vector<uint8_t>& data, std::u16string_view path) {
    // The data buffer is placed right after the path and its zero terminator, the same way as in
    // Write.
    const uint32_t dataOffset = EVENT_SET_INFORMATION_NAME_OFFSET + Bytes(path) + 2;
    auto message = Header(6, serial, context, EVENT_CONTEXT_FIXED_LENGTH + Bytes(path) + data.size());
    Set(message, offsetof(EventContext, Operation.SetInformation.FileInformationClass), informationClass);
    Set(message, offsetof(EventContext, Operation.SetInformation.BufferLength), static_cast<uint32_t>(data.size()));
    Set(message, offsetof(EventContext, Operation.SetInformation.BufferOffset), dataOffset);
    Set(message, offsetof(EventContext, Operation.SetInformation.FileNameLength), Bytes(path));
    PutText(message, EVENT_SET_INFORMATION_NAME_OFFSET, path);
    // The copy is skipped for empty data because an empty vector's data() may be null, which
    // memcpy does not accept even for zero bytes.
    if (!data.empty()) {
        std::memcpy(message.data() + dataOffset, data.data(), data.size());
    }
    return message;
}

std::vector<uint8_t> Rename(uint32_t serial, uint64_t context, std::u16string_view path, std::u16string_view target,
                            bool replace) {
    // The rename buffer has the replace flag in byte 0, the target's byte length in bytes 4 to 7,
    // and the target text at EVENT_SET_TARGET_NAME_OFFSET. It is then sent as set-information data
    // with class 10.
    std::vector<uint8_t> information(EVENT_SET_TARGET_NAME_OFFSET + Bytes(target), 0);
    information[0] = replace ? 1 : 0;
    uint32_t length = Bytes(target);
    std::memcpy(information.data() + 4, &length, 4);
    std::memcpy(information.data() + EVENT_SET_TARGET_NAME_OFFSET, target.data(), length);
    return SetInformation(serial, context, 10, information, path);
}

std::vector<uint8_t> QuerySecurity(uint32_t serial, uint64_t context, uint32_t information,
                                   std::u16string_view path) {
    auto message = Header(20, serial, context, EVENT_CONTEXT_FIXED_LENGTH + Bytes(path));
    Set(message, offsetof(EventContext, Operation.QuerySecurity.SecurityInformation), information);
    // A fixed 4096-byte answer buffer is requested.
    Set(message, offsetof(EventContext, Operation.QuerySecurity.BufferLength), uint32_t{4096});
    Set(message, offsetof(EventContext, Operation.QuerySecurity.FileNameLength), Bytes(path));
    PutText(message, offsetof(EventContext, Operation.QuerySecurity.FileName), path);
    return message;
}

std::vector<uint8_t> SetSecurity(uint32_t serial, uint64_t context, uint32_t information,
                                 const std::vector<uint8_t>& descriptor, std::u16string_view path) {
    // The descriptor offset is rounded up to a multiple of 4 after the path and its terminator. A
    // sum of 50 gives 52, and 52 stays 52.
    const uint32_t descriptorOffset = (EVENT_SET_SECURITY_NAME_OFFSET + Bytes(path) + 2 + 3) & ~3u;
    auto message = Header(21, serial, context,
                          EVENT_CONTEXT_FIXED_LENGTH + EVENT_SET_SECURITY_EXTRA_LENGTH + Bytes(path) + descriptor.size());
    Set(message, offsetof(EventContext, Operation.SetSecurity.SecurityInformation), information);
    Set(message, offsetof(EventContext, Operation.SetSecurity.SecurityDescriptorLength),
        static_cast<uint32_t>(descriptor.size()));
    Set(message, offsetof(EventContext, Operation.SetSecurity.SecurityDescriptorOffset), descriptorOffset);
    Set(message, offsetof(EventContext, Operation.SetSecurity.FileNameLength), Bytes(path));
    PutText(message, EVENT_SET_SECURITY_NAME_OFFSET, path);
    std::memcpy(message.data() + descriptorOffset, descriptor.data(), descriptor.size());
    return message;
}

std::vector<uint8_t> Lock(uint32_t serial, uint64_t context, uint8_t minor, uint64_t offset, uint64_t length,
                          std::u16string_view path) {
    auto message = Header(17, serial, context, EVENT_CONTEXT_FIXED_LENGTH + Bytes(path));
    // The caller's minor code selects the lock action; the range is 64-bit offset and length.
    message[offsetof(EventContext, MinorFunction)] = minor;
    Set(message, offsetof(EventContext, Operation.Lock.ByteOffset), offset);
    Set(message, offsetof(EventContext, Operation.Lock.RangeLength), length);
    Set(message, offsetof(EventContext, Operation.Lock.FileNameLength), Bytes(path));
    PutText(message, offsetof(EventContext, Operation.Lock.FileName), path);
    return message;
}

std::vector<uint8_t> QueryVolume(uint32_t serial, uint32_t informationClass, uint32_t bufferLength) {
    // A volume query carries no path and no handle context, so the message is just the fixed
    // length.
    auto message = Header(10, serial, 0, EVENT_CONTEXT_FIXED_LENGTH);
    Set(message, offsetof(EventContext, Operation.QueryVolume.FsInformationClass), informationClass);
    Set(message, offsetof(EventContext, Operation.QueryVolume.BufferLength), bufferLength);
    return message;
}

}  // namespace messages

// The order matters: the process scope comes first, then the mount, then the worker that refers to
// *mount_. The hook is installed last so that every reply from then on reaches Capture with this
// harness as its context.
KitHarness::KitHarness(FileSystem& fs, MountOptions options) {
    scope_ = std::make_unique<platform::ProcessScope>(program_.Process());
    mount_ = std::make_unique<detail::MountState>(fs, std::move(options));
    worker_ = std::make_unique<detail::Worker>(*mount_);
    // Prepare failing is only recorded with EXPECT, so construction still finishes.
    EXPECT_TRUE(worker_->Prepare(u"", 64 * 1024));
    worker_->SendHook = &KitHarness::Capture;
    worker_->SendHookContext = this;
}

// Tears down in reverse order of construction: the worker goes before the mount it refers to, and
// the scope goes last.
KitHarness::~KitHarness() {
    worker_.reset();
    mount_.reset();
    scope_.reset();
}

// Static hook that the worker calls with the raw reply. `context` is the harness pointer set in
// the constructor.
void KitHarness::Capture(void* context, std::span<const uint8_t> reply) {
    auto* self = static_cast<KitHarness*>(context);
    Answer answer;
    // A short reply is only recorded as a failure, so the copy below still runs.
    EXPECT_GE(reply.size(), EVENT_INFORMATION_FIXED_LENGTH);
    std::memcpy(&answer.Header, reply.data(), sizeof(answer.Header));
    if (reply.size() > EVENT_INFORMATION_HEADER_LENGTH) {
        // Data is limited to the smaller of BufferLength and the bytes actually after the header.
        // For example, BufferLength 100 with 40 bytes present keeps 40.
        size_t data = std::min<size_t>(answer.Header.BufferLength, reply.size() - EVENT_INFORMATION_HEADER_LENGTH);
        answer.Data.assign(reply.begin() + EVENT_INFORMATION_HEADER_LENGTH,
                           reply.begin() + EVENT_INFORMATION_HEADER_LENGTH + static_cast<std::ptrdiff_t>(data));
    }
    // A later reply during the same Serve replaces an earlier one.
    self->last_ = std::move(answer);
}

std::optional<Answer> KitHarness::Serve(const std::vector<uint8_t>& message) {
    // Clears any earlier answer so that nothing sent before is returned, since last_ stays engaged
    // after being moved from.
    last_.reset();
    worker_->Serve(std::span<const uint8_t>(message.data(), message.size()));
    return std::move(last_);
}

uint64_t KitHarness::Open(std::u16string_view path, uint32_t options) {
    // Each open takes a new serial, starting at 1001, and uses disposition 1.
    auto answer = Serve(messages::Create(++serial_, path, 1, options));
    if (!answer || answer->Header.Status != STATUS_SUCCESS) {
        ADD_FAILURE() << "opening a path failed";
        // A zero context is the failure signal that callers check.
        return 0;
    }
    return answer->Header.Context;
}

}  // namespace vintafs::test
