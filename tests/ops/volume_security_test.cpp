// Volume information and security through the application's system calls with the scripted
// service: the driver's own answers until the service waits, the service's answers with the local
// label put in, and security descriptors checked before they reach the caller.

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/process.h"
#include "support/user_call.h"
#include "support/volume_fixture.h"

namespace {

using namespace vintafs::test;

// The service's answer to a message with `data` in Buffer.
std::string ReplyWithData(const EventContext& header, NTSTATUS status, const void* data, uint32_t length,
                          uint64_t context = 0) {
    std::string bytes(EVENT_INFORMATION_HEADER_LENGTH + length, '\0');
    if (bytes.size() < EVENT_INFORMATION_FIXED_LENGTH) {
        bytes.resize(EVENT_INFORMATION_FIXED_LENGTH);
    }
    EventInformation reply{};
    reply.SerialNumber = header.SerialNumber;
    reply.Status = status;
    reply.Context = context;
    reply.BufferLength = length;
    std::memcpy(bytes.data(), &reply, EVENT_INFORMATION_HEADER_LENGTH);
    if (length != 0) {
        std::memcpy(bytes.data() + EVENT_INFORMATION_HEADER_LENGTH, data, length);
    }
    return bytes;
}

template <typename T>
T At(const std::string& bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// A volume query made by the application: status, status block and the bytes of its buffer.
struct VolumeAnswer {
    NTSTATUS Status = STATUS_PENDING;
    IO_STATUS_BLOCK Io{};
    std::string Bytes;
};

class VolumeInformationTest : public VolumeTest {
protected:
    // Queries `infoClass` with a buffer of `length` bytes, in the test's thread (for answers that
    // need no service).
    VolumeAnswer Query(HANDLE handle, FS_INFORMATION_CLASS infoClass, ULONG length) {
        platform::ProcessScope scope(app_->Process());
        auto* io = static_cast<PIO_STATUS_BLOCK>(app_->Memory(sizeof(IO_STATUS_BLOCK)));
        auto* buffer = static_cast<char*>(app_->Memory(length + 1));
        VolumeAnswer answer;
        answer.Status = NtQueryVolumeInformationFile(handle, io, buffer, length, infoClass);
        answer.Io = *io;
        answer.Bytes.assign(buffer, length);
        return answer;
    }

    NTSTATUS SetLabel(HANDLE handle, std::u16string_view label, ULONG declared, ULONG length) {
        platform::ProcessScope scope(app_->Process());
        auto* io = static_cast<PIO_STATUS_BLOCK>(app_->Memory(sizeof(IO_STATUS_BLOCK)));
        auto* record = static_cast<PUCHAR>(app_->Memory(length + label.size() * 2 + 8));
        std::memcpy(record, &declared, 4);
        std::memcpy(record + 4, label.data(), label.size() * 2);
        return NtSetVolumeInformationFile(handle, io, record, length, FileFsLabelInformation);
    }

    // A request of a kernel-mode caller on the handle's file object, sent straight to the volume.
    RecordedIrp& KernelVolumeRequest(HANDLE handle, UCHAR major, FS_INFORMATION_CLASS infoClass, ULONG length,
                                     const void* content = nullptr, size_t contentLength = 0) {
        RecordedIrp& request = NewIrp(handle, major, 0);
        if (content != nullptr) {
            std::memcpy(request.Buffer, content, contentLength);
        }
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(request.Irp);
        sp->Parameters.QueryVolume.FsInformationClass = infoClass;
        sp->Parameters.QueryVolume.Length = length;
        request.Irp->RequestorMode = KernelMode;
        request.Returned = PivraTopLevelDispatch(mount_->Volume, request.Irp);
        return request;
    }
};

// Until the service first waits for work, the driver answers the common classes itself, short
// buffers getting the fixed part and STATUS_BUFFER_OVERFLOW; the I/O manager refuses buffers below
// a class's record and answers the device class from the disk device. Nothing reaches the service.
TEST_F(VolumeInformationTest, TheDriverAnswersBeforeTheServiceWaits) {
    HANDLE volume = OpenUnserved(u"").Handle;
    ASSERT_NE(volume, nullptr);
    struct Case {
        const char* Name;
        FS_INFORMATION_CLASS Class;
        ULONG Length;
        NTSTATUS Status;
        ULONG_PTR Information;
    };
    const Case cases[] = {
        {"attribute, whole", FileFsAttributeInformation, 22, STATUS_SUCCESS, 22},
        {"attribute, fixed part", FileFsAttributeInformation, 16, STATUS_BUFFER_OVERFLOW, 16},
        {"size", FileFsSizeInformation, 24, STATUS_SUCCESS, 24},
        {"volume, whole", FileFsVolumeInformation, 100, STATUS_SUCCESS, 48},
        {"volume, fixed part", FileFsVolumeInformation, 30, STATUS_BUFFER_OVERFLOW, 24},
        {"device", FileFsDeviceInformation, 8, STATUS_SUCCESS, 8},
        {"size below its record", FileFsSizeInformation, 16, STATUS_INFO_LENGTH_MISMATCH, 0},
        {"label is not a query", FileFsLabelInformation, 64, STATUS_INVALID_INFO_CLASS, 0},
        {"control goes nowhere", FileFsControlInformation, 48, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        VolumeAnswer answer = Query(volume, c.Class, c.Length);
        EXPECT_EQ(answer.Status, c.Status);
        if (!NT_ERROR(c.Status)) {
            EXPECT_EQ(answer.Io.Information, c.Information);
        }
    }
    VolumeAnswer attribute = Query(volume, FileFsAttributeInformation, 22);
    EXPECT_EQ(At<ULONG>(attribute.Bytes, 0), 0x400003u);
    EXPECT_EQ(At<LONG>(attribute.Bytes, 4), 256);
    EXPECT_EQ(At<ULONG>(attribute.Bytes, 8), 8u);
    EXPECT_EQ(attribute.Bytes.substr(12, 8), std::string("N\0T\0F\0S\0", 8));
    VolumeAnswer shortAttribute = Query(volume, FileFsAttributeInformation, 16);
    EXPECT_EQ(At<ULONG>(shortAttribute.Bytes, 8), 8u) << "the fixed part tells the name's length";

    VolumeAnswer size = Query(volume, FileFsSizeInformation, 24);
    EXPECT_EQ(At<LONGLONG>(size.Bytes, 0), 2097152);
    EXPECT_EQ(At<LONGLONG>(size.Bytes, 8), 1048576);
    EXPECT_EQ(At<ULONG>(size.Bytes, 16), 1u);
    EXPECT_EQ(At<ULONG>(size.Bytes, 20), 512u);

    VolumeAnswer label = Query(volume, FileFsVolumeInformation, 100);
    EXPECT_EQ(At<ULONG>(label.Bytes, 8), 0x19831116u);
    EXPECT_EQ(At<ULONG>(label.Bytes, 12), 26u);
    std::u16string name(13, u'\0');
    std::memcpy(name.data(), label.Bytes.data() + 18, 26);
    EXPECT_EQ(name, u"QUELMOVINTAFS");

    VolumeAnswer device = Query(volume, FileFsDeviceInformation, 8);
    EXPECT_EQ(At<ULONG>(device.Bytes, 0), mount_->Disk->DeviceType);
    EXPECT_NE(At<ULONG>(device.Bytes, 4) & FILE_DEVICE_IS_MOUNTED, 0u);

    EXPECT_TRUE(NextMessage().empty()) << "nothing reached the service";
}

// Once the service waits, the volume classes and the full size go to it; a label set locally
// never reaches it and replaces the label of its answer, cut to the caller's room.
TEST_F(VolumeInformationTest, TheServiceAnswersAndTheLocalLabelReplacesItsLabel) {
    ServiceReady();
    HANDLE volume = OpenUnserved(u"").Handle;
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(SetLabel(volume, u"Hello", 10, 14), STATUS_SUCCESS);
    EXPECT_TRUE(NextMessage().empty()) << "a label is the driver's";

    struct Case {
        ULONG Length;
        ULONG LabelLength;
        ULONG_PTR Information;
    };
    for (const Case& c : {Case{100, 10, 28}, Case{24, 6, 24}}) {
        SCOPED_TRACE(c.Length);
        auto* io = static_cast<PIO_STATUS_BLOCK>(app_->Memory(sizeof(IO_STATUS_BLOCK)));
        auto* buffer = static_cast<char*>(app_->Memory(c.Length));
        UserCall call(*app_, [=] { return NtQueryVolumeInformationFile(volume, io, buffer, c.Length,
                                                                         FileFsVolumeInformation); });
        std::string message = NextMessage();
        ASSERT_FALSE(message.empty());
        EventContext header = HeaderOf(message);
        EXPECT_EQ(header.MajorFunction, IRP_MJ_QUERY_VOLUME_INFORMATION);
        EXPECT_EQ(header.Length, EVENT_CONTEXT_FIXED_LENGTH);
        EXPECT_EQ(At<uint32_t>(message, 40), static_cast<uint32_t>(FileFsVolumeInformation));
        EXPECT_EQ(At<uint32_t>(message, 44), c.Length);
        // The service's own answer, with a label of its own.
        std::string answer(18 + 6, '\0');
        ULONG serial = 77;
        ULONG labelLength = 6;
        std::memcpy(answer.data() + 8, &serial, 4);
        std::memcpy(answer.data() + 12, &labelLength, 4);
        std::memcpy(answer.data() + 18, u"SVC", 6);
        EXPECT_EQ(service_side_->Reply(ReplyWithData(header, STATUS_SUCCESS, answer.data(), 24)), STATUS_SUCCESS);
        Settle();
        ServiceReady();
        ASSERT_TRUE(call.Done());
        EXPECT_EQ(call.Status(), STATUS_SUCCESS);
        EXPECT_EQ(io->Information, c.Information);
        EXPECT_EQ(At<ULONG>(std::string(buffer, c.Length), 8), 77u);
        EXPECT_EQ(At<ULONG>(std::string(buffer, c.Length), 12), c.LabelLength);
        EXPECT_EQ(std::memcmp(buffer + 18, u"Hello", c.LabelLength), 0);
    }

    // The full size class always goes to the service.
    auto* io = static_cast<PIO_STATUS_BLOCK>(app_->Memory(sizeof(IO_STATUS_BLOCK)));
    auto* buffer = static_cast<char*>(app_->Memory(32));
    UserCall full(*app_, [=] { return NtQueryVolumeInformationFile(volume, io, buffer, 32, FileFsFullSizeInformation); });
    std::string message = NextMessage();
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(At<uint32_t>(message, 40), static_cast<uint32_t>(FileFsFullSizeInformation));
    LONGLONG answer[4] = {100, 50, 50, (512LL << 32) | 8};
    service_side_->Reply(ReplyWithData(HeaderOf(message), STATUS_SUCCESS, answer, 32));
    Settle();
    ASSERT_TRUE(full.Done());
    EXPECT_EQ(full.Status(), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(buffer, answer, 32), 0);
}

// The label's length is checked against the record that carries it: by the I/O manager for a
// program, by the driver for a kernel-mode caller; a refused label leaves the old one.
TEST_F(VolumeInformationTest, LabelLengthsBeyondTheirRecordAreRefused) {
    HANDLE volume = OpenUnserved(u"").Handle;
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(SetLabel(volume, u"Old", 6, 10), STATUS_SUCCESS);
    struct Case {
        const char* Name;
        ULONG Declared;
        ULONG Length;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"beyond the buffer", 12, 10, STATUS_INVALID_PARAMETER},
        {"odd", 3, 10, STATUS_INVALID_PARAMETER},
        {"huge", 0xFFFFFFFEu, 10, STATUS_INVALID_PARAMETER},
        {"shorter than the record", 0, 4, STATUS_INFO_LENGTH_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(SetLabel(volume, u"Newer", c.Declared, c.Length), c.Status);
    }
    // A kernel-mode caller whose label runs past its buffer reaches the driver, which refuses it.
    ULONG declared = 40;
    RecordedIrp& request =
        KernelVolumeRequest(volume, IRP_MJ_SET_VOLUME_INFORMATION, FileFsLabelInformation, 12, &declared, 4);
    EXPECT_EQ(request.Status.load(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(mount_->Dcb->VolumeLabel)), u"Old");
    // Any other class is refused by the driver.
    RecordedIrp& control = KernelVolumeRequest(volume, IRP_MJ_SET_VOLUME_INFORMATION, FileFsControlInformation, 48);
    EXPECT_EQ(control.Status.load(), STATUS_INVALID_PARAMETER);
}

// Requests of kernel-mode callers, which the I/O manager does not check: the device class with a
// short buffer, and a volume buffer too short for the answer's fixed part once the service answers.
TEST_F(VolumeInformationTest, ShortBuffersOfKernelModeCallers) {
    ServiceReady();
    HANDLE volume = OpenUnserved(u"").Handle;
    ASSERT_NE(volume, nullptr);
    RecordedIrp& device4 = KernelVolumeRequest(volume, IRP_MJ_QUERY_VOLUME_INFORMATION, FileFsDeviceInformation, 4);
    EXPECT_EQ(device4.Status.load(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(device4.Information.load(), 8u);
    RecordedIrp& device8 = KernelVolumeRequest(volume, IRP_MJ_QUERY_VOLUME_INFORMATION, FileFsDeviceInformation, 8);
    EXPECT_EQ(device8.Status.load(), STATUS_SUCCESS);
    EXPECT_EQ(At<ULONG>(std::string(reinterpret_cast<char*>(device8.Buffer), 8), 0), mount_->Dcb->DeviceType);

    EXPECT_EQ(SetLabel(volume, u"Label", 10, 14), STATUS_SUCCESS);
    RecordedIrp& volume12 = KernelVolumeRequest(volume, IRP_MJ_QUERY_VOLUME_INFORMATION, FileFsVolumeInformation, 12);
    EXPECT_EQ(volume12.Status.load(), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(volume12.Information.load(), 0u);
    EXPECT_TRUE(NextMessage().empty()) << "a buffer without room for the fixed part is not sent";
}

// ---------------------------------------------------------------------------------------------
// Security

// A self-relative descriptor: header, then an owner (S-1-5-18) and an empty DACL as asked.
std::vector<UCHAR> Descriptor(bool owner, bool dacl, size_t aces = 0) {
    static const UCHAR system[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    std::vector<UCHAR> bytes(20, 0);
    bytes[0] = 1;
    USHORT control = SE_SELF_RELATIVE | (dacl ? SE_DACL_PRESENT : 0);
    std::memcpy(&bytes[2], &control, 2);
    if (owner) {
        ULONG offset = ULONG(bytes.size());
        std::memcpy(&bytes[4], &offset, 4);
        bytes.insert(bytes.end(), system, system + 12);
    }
    if (dacl) {
        ULONG offset = ULONG(bytes.size());
        std::memcpy(&bytes[16], &offset, 4);
        USHORT size = USHORT(8 + aces * 20);
        USHORT count = USHORT(aces);
        UCHAR header[8] = {ACL_REVISION, 0, UCHAR(size), UCHAR(size >> 8), UCHAR(count), UCHAR(count >> 8), 0, 0};
        bytes.insert(bytes.end(), header, header + 8);
        for (size_t i = 0; i < aces; i++) {
            UCHAR ace[8] = {ACCESS_ALLOWED_ACE_TYPE, 0, 20, 0, 0xFF, 0x01, 0x1F, 0x00};
            bytes.insert(bytes.end(), ace, ace + 8);
            bytes.insert(bytes.end(), system, system + 12);
        }
    }
    return bytes;
}

class SecurityTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        ServiceReady();
    }
    HANDLE OpenFile(std::u16string_view name) {
        Program::OpenArgs args;
        args.Access = FILE_READ_DATA | READ_CONTROL | WRITE_DAC | WRITE_OWNER | SYNCHRONIZE;
        Program::Opened opened = OpenServed(name, args, STATUS_SUCCESS, FILE_OPENED, nullptr, 5);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        return opened.Handle;
    }
};

// A query goes to the service with the caller's room (also 0); the service's descriptor reaches
// the caller only when it is valid and holds every part asked for, and a descriptor too large for
// the room becomes the size needed.
TEST_F(SecurityTest, TheServicesDescriptorIsCheckedBeforeItIsCopied) {
    HANDLE file = OpenFile(u"\\f");
    std::vector<UCHAR> whole = Descriptor(true, true);
    std::vector<UCHAR> noOwner = Descriptor(false, true);
    std::vector<UCHAR> garbage(40, 0xEE);
    std::vector<UCHAR> hundred(100, 0);
    struct Case {
        const char* Name;
        ULONG Room;
        NTSTATUS ReplyStatus;
        const std::vector<UCHAR>* Reply;
        uint32_t ReplyLength;
        NTSTATUS Status;
        ULONG Needed;
    };
    const Case cases[] = {
        {"whole", 256, STATUS_SUCCESS, &whole, uint32_t(whole.size()), STATUS_SUCCESS, ULONG(whole.size())},
        {"no owner", 256, STATUS_SUCCESS, &noOwner, uint32_t(noOwner.size()), STATUS_INVALID_PARAMETER, 0},
        {"garbage", 256, STATUS_SUCCESS, &garbage, uint32_t(garbage.size()), STATUS_INVALID_PARAMETER, 0},
        {"zero room", 0, STATUS_SUCCESS, &hundred, 100, STATUS_BUFFER_TOO_SMALL, 100},
        {"service says overflow", 16, STATUS_BUFFER_OVERFLOW, nullptr, 300, STATUS_BUFFER_TOO_SMALL, 300},
        {"service refuses", 256, STATUS_ACCESS_DENIED, nullptr, 0, STATUS_ACCESS_DENIED, 0},
    };
    uint64_t context = 5;  // the open's; each answer's context is kept for the next message
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto* buffer = static_cast<UCHAR*>(app_->Memory(c.Room + 1));
        auto* needed = static_cast<PULONG>(app_->Memory(sizeof(ULONG)));
        *needed = 0;
        ULONG room = c.Room;
        UserCall call(*app_, [=] {
            return NtQuerySecurityObject(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         room != 0 ? buffer : nullptr, room, needed);
        });
        std::string message = NextMessage();
        ASSERT_FALSE(message.empty());
        EventContext header = HeaderOf(message);
        EXPECT_EQ(header.MajorFunction, IRP_MJ_QUERY_SECURITY);
        EXPECT_EQ(header.Context, context);
        context++;
        EXPECT_EQ(At<uint32_t>(message, 40), uint32_t(OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION));
        EXPECT_EQ(At<uint32_t>(message, 44), c.Room);
        EXPECT_EQ(At<uint32_t>(message, 48), 4u);
        EXPECT_EQ(message.substr(52, 4), std::string("\\\0f\0", 4));
        std::string reply;
        if (c.Reply != nullptr) {
            reply = ReplyWithData(header, c.ReplyStatus, c.Reply->data(), c.ReplyLength, context);
        } else {
            reply = ReplyWithData(header, c.ReplyStatus, nullptr, 0, context);
            EventInformation* fixed = reinterpret_cast<EventInformation*>(reply.data());
            fixed->BufferLength = c.ReplyLength;
            reply.resize(std::max<size_t>(reply.size(), EVENT_INFORMATION_HEADER_LENGTH + c.ReplyLength));
        }
        EXPECT_EQ(service_side_->Reply(reply), STATUS_SUCCESS);
        Settle();
        ServiceReady();
        ASSERT_TRUE(call.Done());
        EXPECT_EQ(call.Status(), c.Status);
        if (c.Status == STATUS_SUCCESS || c.Status == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(*needed, c.Needed);
        }
        if (c.Status == STATUS_SUCCESS) {
            EXPECT_EQ(std::memcmp(buffer, whole.data(), whole.size()), 0);
        } else if (c.Room != 0) {
            EXPECT_EQ(buffer[0], 0) << "nothing was copied";
        }
    }
}

// A change carries the path with its zero unit and the descriptor at the next multiple of 4; one
// whose message would pass 32768 bytes fails without reaching the service.
TEST_F(SecurityTest, AChangeCarriesTheDescriptorAfterThePathAndAnOversizedOneIsRefused) {
    struct Case {
        std::u16string Name;
        uint32_t Offset;
    };
    std::vector<UCHAR> owner = Descriptor(true, false);
    for (const Case& c : {Case{u"\\abcd", 68}, Case{u"\\abcde", 72}}) {
        SCOPED_TRACE(c.Offset);
        HANDLE file = OpenFile(c.Name);
        auto* descriptor = static_cast<UCHAR*>(app_->Memory(owner.size()));
        std::memcpy(descriptor, owner.data(), owner.size());
        UserCall call(*app_, [=] { return NtSetSecurityObject(file, OWNER_SECURITY_INFORMATION, descriptor); });
        std::string message = NextMessage();
        ASSERT_FALSE(message.empty());
        EventContext header = HeaderOf(message);
        EXPECT_EQ(header.MajorFunction, IRP_MJ_SET_SECURITY);
        uint32_t nameLength = uint32_t(c.Name.size() * 2);
        EXPECT_EQ(header.Length, 179 + nameLength + owner.size());
        EXPECT_EQ(At<uint32_t>(message, 40), uint32_t(OWNER_SECURITY_INFORMATION));
        EXPECT_EQ(At<uint32_t>(message, 44), uint32_t(owner.size()));
        EXPECT_EQ(At<uint32_t>(message, 48), c.Offset);
        EXPECT_EQ(At<uint32_t>(message, 52), nameLength);
        EXPECT_EQ(At<uint16_t>(message, 56 + nameLength), 0u) << "the path ends with a zero unit";
        EXPECT_EQ(std::memcmp(message.data() + c.Offset, owner.data(), owner.size()), 0);
        EXPECT_EQ(service_side_->Reply(ReplyWithData(header, STATUS_ACCESS_DENIED, nullptr, 0)), STATUS_SUCCESS);
        Settle();
        ServiceReady();
        ASSERT_TRUE(call.Done());
        EXPECT_EQ(call.Status(), STATUS_ACCESS_DENIED);
    }

    HANDLE file = OpenFile(u"\\big");
    std::vector<UCHAR> big = Descriptor(true, true, 1630);
    ASSERT_GT(176 + 3 + 8 + big.size(), 32768u);
    auto* descriptor = static_cast<UCHAR*>(app_->Memory(big.size()));
    std::memcpy(descriptor, big.data(), big.size());
    UserCall call(*app_, [=] { return NtSetSecurityObject(file, DACL_SECURITY_INFORMATION, descriptor); });
    Settle();
    ASSERT_TRUE(call.Done());
    EXPECT_EQ(call.Status(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(NextMessage().empty());
}

}  // namespace
