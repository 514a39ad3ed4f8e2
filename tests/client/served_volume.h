// A mounted volume, reachable as Q:, served by a small in-memory file system of the test's own. Its
// service thread runs in the service process and reaches the driver only through the client's
// calls (CreateFileW on the volume, DeviceIoControl with an OVERLAPPED for its waits, replies and
// large-write fetches), as a file-system service does; the application's calls are the client's
// too. So a test calls CreateFileW, ReadFile, FindFirstFileW, ... in the application's process and
// the whole stack answers.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/win32.h"
#include "include/events.h"
#include "include/public.h"
#include "platform/security.h"
#include "support/test_driver.h"
#include "support/volume_fixture.h"

namespace vintafs::test {

// The in-memory file system: a node per path, the root "\" among them.
class TestFileSystem {
    // SetInformation returns this for a delete disposition on a directory that still has children;
    // RemoveDirectoryW on such a directory then fails with ERROR_DIR_NOT_EMPTY.
    static constexpr NTSTATUS kDirectoryNotEmpty = static_cast<NTSTATUS>(0xC0000101);

public:
    // Find hands out copies of a node, so a test's snapshot does not follow later changes.
    struct Node {
        bool Directory = false;
        std::string Data;
        ULONG Attributes = FILE_ATTRIBUTE_ARCHIVE;
        LONGLONG Created = 0;
        LONGLONG Accessed = 0;
        LONGLONG Written = 0;
        LONGLONG Changed = 0;
        std::vector<UCHAR> Security;
        // Taken from nextIndex_ when the node is created: the root gets 1, and each later creation
        // gets the next number.
        ULONGLONG Index = 0;
        // The number of handles not yet cleaned up. Each successful Create adds one and each
        // Cleanup takes one away.
        int Opens = 0;
        // Set by a delete-on-close cleanup or a delete disposition. While set, Create refuses new
        // opens with STATUS_DELETE_PENDING, and the cleanup that brings Opens to 0 erases the
        // node.
        bool DeletePending = false;
    };

    // The root is stored under "\", which Key leaves as it is. It gets no spelled_ entry, so
    // QueryInformation falls back to "\" for its name.
    TestFileSystem() {
        Node root;
        root.Directory = true;
        root.Attributes = FILE_ATTRIBUTE_DIRECTORY;
        root.Index = nextIndex_++;
        nodes_[u"\\"] = root;
    }

    // The volume's answers to volume queries.
    static constexpr ULONG kSerialNumber = 0x1234ABCD;
    // QueryVolume reports these sizes. A unit is 8 sectors of 512 bytes, 4096 bytes, so the volume
    // is 1000 × 4096 = 4,096,000 bytes.
    static constexpr ULONG kTotalUnits = 1000;
    static constexpr ULONG kCallerUnits = 500;
    static constexpr ULONG kFreeUnits = 600;
    static constexpr ULONG kUnitSectors = 8;
    static constexpr ULONG kSectorBytes = 512;

    // A snapshot of a node (false when there is none), and the paths below a directory.
    bool Find(std::u16string path, Node* node) {
        // Answer holds the same lock on the service threads while it changes nodes, so a test
        // reads whole states only.
        std::lock_guard guard(lock_);
        // Key upper-cases the name, so "\old.txt" and "\OLD.TXT" find the same node.
        auto found = nodes_.find(Key(path));
        if (found == nodes_.end()) {
            return false;
        }
        *node = found->second;
        return true;
    }
    size_t Count() {
        // The count includes the root.
        std::lock_guard guard(lock_);
        return nodes_.size();
    }
    // Messages seen, by major function.
    int Seen(UCHAR major) {
        std::lock_guard guard(lock_);
        // operator[] inserts a 0 for a major function never seen, so asking about it gives 0.
        return seen_[major];
    }

    // Serves the volume `volumeName` (a Win32 name) until its waits fail: the unmount's end. Runs
    // in a thread of the service process.
    void Serve(LPCWSTR volumeName) {
        // Each service thread opens its own overlapped handle on the volume. Every DeviceIoControl
        // below then takes an OVERLAPPED and is waited out with GetOverlappedResult.
        HANDLE volume = CreateFileW(volumeName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (volume == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "the service cannot open the volume: " << GetLastError();
            return;
        }
        // Each wait fills this buffer. A write that arrives as a notice is fetched separately, in
        // Write, into a vector of its own.
        constexpr DWORD kMessageBuffer = 64 * 1024;
        auto* message = static_cast<UCHAR*>(VirtualAlloc(nullptr, kMessageBuffer, MEM_COMMIT, PAGE_READWRITE));
        OVERLAPPED overlapped{};
        // One manual-reset event serves both the waits and the replies. On this thread each one is
        // waited out before the next starts, so they never overlap.
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        for (;;) {
            DWORD bytes = 0;
            // The wait parks in the driver until a message arrives; `bytes` is the message's
            // length.
            BOOL waited = DeviceIoControl(volume, IOCTL_EVENT_WAIT, nullptr, 0, message, kMessageBuffer, &bytes,
                                          &overlapped);
            if (!waited && GetLastError() == ERROR_IO_PENDING) {
                waited = GetOverlappedResult(volume, &overlapped, &bytes, TRUE);
            }
            // A failed wait ends the loop. TearDown's unmount causes exactly this.
            if (!waited) {
                break;  // cancelled: the volume is going away
            }
            // The message is copied out, so Write can swap in the fetched full message and the
            // buffer is free for the next wait.
            std::vector<UCHAR> bytesSeen(message, message + bytes);
            std::vector<UCHAR> reply;
            // Answer returns false for a close, and no reply is sent.
            if (Answer(volume, bytesSeen, &reply)) {
                DWORD returned = 0;
                // A separate OVERLAPPED for the reply, on the same event.
                OVERLAPPED replied{};
                replied.hEvent = overlapped.hEvent;
                BOOL sent = DeviceIoControl(volume, IOCTL_EVENT_REPLY, reply.data(), static_cast<DWORD>(reply.size()),
                                            nullptr, 0, &returned, &replied);
                if (!sent && GetLastError() == ERROR_IO_PENDING) {
                    sent = GetOverlappedResult(volume, &replied, &returned, TRUE);
                }
                // A refused reply is recorded as a test failure, but the loop goes on serving.
                EXPECT_TRUE(sent) << "reply refused: " << GetLastError();
            }
        }
        CloseHandle(overlapped.hEvent);
        VirtualFree(message, 0, MEM_RELEASE);
        CloseHandle(volume);
    }

private:
    // Paths compare without case.
    static std::u16string Key(std::u16string path) {
        // Only ASCII letters are upper-cased. Example: "\old.txt" becomes "\OLD.TXT".
        for (char16_t& c : path) {
            if (c >= u'a' && c <= u'z') {
                c = static_cast<char16_t>(c - u'a' + u'A');
            }
        }
        return path;
    }
    static std::u16string Parent(const std::u16string& path) {
        // "\a\b" gives "\a". "\a" gives "\" because its last backslash is at 0. A path with no
        // backslash comes back whole.
        size_t at = path.rfind(u'\\');
        return at == 0 ? u"\\" : path.substr(0, at);
    }
    // "\a\b" gives "b".
    static std::u16string LastName(const std::u16string& path) { return path.substr(path.rfind(u'\\') + 1); }
    static std::u16string Join(const std::u16string& directory, const std::u16string& name) {
        // The root is special-cased to avoid a double backslash: Join("\", "x") is "\x", and
        // Join("\a", "x") is "\a\x".
        return directory == u"\\" ? u"\\" + name : directory + u"\\" + name;
    }

    template <typename T>
    static T Field(const std::vector<UCHAR>& bytes, size_t offset) {
        T value{};
        if (offset + sizeof(T) <= bytes.size()) {
            std::memcpy(&value, bytes.data() + offset, sizeof(T));
        }
        return value;
    }
    static std::u16string Text(const std::vector<UCHAR>& bytes, size_t offset, size_t length) {
        // `length` counts bytes, so the string has length/2 characters. When the range lies
        // outside the message, those characters stay NUL.
        std::u16string text(length / 2, u'\0');
        if (offset + length <= bytes.size()) {
            std::memcpy(text.data(), bytes.data() + offset, length);
        }
        return text;
    }

    // Answer lays out a reply as Header first and then Data.
    struct Reply {
        EventInformation Header{};
        std::vector<UCHAR> Data;
        // Write sets this, because it reports its byte count in BufferLength while Data stays
        // empty.
        bool LengthSet = false;  // BufferLength says something else than the data's length
    };
    static void Put(std::vector<UCHAR>& data, const void* record, size_t length) {
        const auto* bytes = static_cast<const UCHAR*>(record);
        data.insert(data.end(), bytes, bytes + length);
    }

    // Returns nodes_.end() when there is no node under that key.
    std::map<std::u16string, Node>::iterator Lookup(const std::u16string& path) { return nodes_.find(Key(path)); }
    bool HasChildren(const std::u16string& path) {
        // The prefix is "\" for the root and path + "\" otherwise. So "\top" becomes "\TOP\",
        // which does not match "\TOPX". Children at any depth count, and the size check keeps the
        // key itself out.
        std::u16string prefix = Key(path == u"\\" ? u"\\" : path + u"\\");
        for (const auto& [key, node] : nodes_) {
            if (key.size() > prefix.size() && key.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    }
    // The names of a directory's children, as they were spelled, in order.
    std::vector<std::u16string> Children(const std::u16string& path) {
        std::vector<std::u16string> names;
        std::u16string prefix = Key(path == u"\\" ? u"\\" : path + u"\\");
        for (const auto& [key, node] : nodes_) {
            if (key.size() > prefix.size() && key.starts_with(prefix) &&
                key.find(u'\\', prefix.size()) == std::u16string::npos) {
                // Each name is the last part of the path as it was spelled at creation, not the
                // upper-case key.
                names.push_back(spelled_[key].substr(spelled_[key].rfind(u'\\') + 1));
            }
        }
        return names;
    }

    // Each call advances clock_, so every timestamp is larger by a fixed step than the one before:
    // the first call returns the base value and the second returns the base plus 10000000.
    LONGLONG Now() { return 132000000000000000LL + (clock_++) * 10000000LL; }

    // Answers one message into `reply`; false for a message that takes no answer (a close).
    bool Answer(HANDLE volume, std::vector<UCHAR>& message, std::vector<UCHAR>* replyBytes) {
        // The lock is held for the whole answer, including Write's fetch from the driver. With
        // several service threads, messages are therefore answered one at a time.
        std::lock_guard guard(lock_);
        EventContext header{};
        // A message shorter than the header leaves the rest of the header zero.
        std::memcpy(&header, message.data(), std::min(message.size(), sizeof(header)));
        // Counted before dispatch, so closes and unknown functions are counted too.
        seen_[header.MajorFunction]++;
        Reply reply;
        // The reply carries the request's SerialNumber and Context. Create, including its
        // target-directory branch, overwrites Context.
        reply.Header.SerialNumber = header.SerialNumber;
        reply.Header.Context = header.Context;
        NTSTATUS status = STATUS_SUCCESS;
        switch (header.MajorFunction) {
        case IRP_MJ_CREATE:
            status = Create(message, header, reply);
            break;
        case IRP_MJ_CLEANUP:
            status = Cleanup(message, header);
            break;
        case IRP_MJ_CLOSE:
            // A close takes no reply, so nothing is counted as sent.
            return false;
        case IRP_MJ_READ:
            status = Read(message, reply);
            break;
        case IRP_MJ_WRITE:
            status = Write(volume, message, reply);
            break;
        case IRP_MJ_QUERY_INFORMATION:
            status = QueryInformation(message, reply);
            break;
        case IRP_MJ_SET_INFORMATION:
            status = SetInformation(message, header, reply);
            break;
        case IRP_MJ_DIRECTORY_CONTROL:
            status = List(message, header, reply);
            break;
        case IRP_MJ_QUERY_VOLUME_INFORMATION:
            status = QueryVolume(message, reply);
            break;
        case IRP_MJ_QUERY_SECURITY:
            status = QuerySecurity(message, reply);
            break;
        case IRP_MJ_SET_SECURITY:
            status = SetSecurity(message);
            break;
        case IRP_MJ_FLUSH_BUFFERS:
            // A flush needs no work and gets a successful, empty reply.
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
        }
        reply.Header.Status = status;
        // BufferLength follows the data unless a handler has set it itself.
        if (!reply.LengthSet) {
            reply.Header.BufferLength = static_cast<uint32_t>(reply.Data.size());
        }
        // The reply is the header plus data, never shorter than EVENT_INFORMATION_FIXED_LENGTH;
        // any padding is zero. An empty Data gives exactly the fixed length.
        replyBytes->assign(std::max<size_t>(EVENT_INFORMATION_FIXED_LENGTH, EVENT_INFORMATION_HEADER_LENGTH + reply.Data.size()), 0);
        std::memcpy(replyBytes->data(), &reply.Header, EVENT_INFORMATION_HEADER_LENGTH);
        if (!reply.Data.empty()) {
            std::memcpy(replyBytes->data() + EVENT_INFORMATION_HEADER_LENGTH, reply.Data.data(), reply.Data.size());
        }
        return true;
    }

    NTSTATUS Create(const std::vector<UCHAR>& message, const EventContext& header, Reply& reply) {
        // The disposition is in the top byte of the options and the option flags are below it, as
        // IRP_MJ_CREATE packs them.
        ULONG options = Field<uint32_t>(message, 40 + offsetof(EventCreate, CreateOptions));
        ULONG disposition = options >> 24;
        ULONG nameLength = Field<uint32_t>(message, 40 + offsetof(EventCreate, FileNameLength));
        ULONG nameOffset = Field<uint32_t>(message, 40 + offsetof(EventCreate, FileNameOffset));
        // An empty name is the volume root.
        std::u16string path = Text(message, 40 + nameOffset, nameLength);
        if (path.empty()) {
            path = u"\\";
        }
        // A target-directory open checks only that the parent of `path` exists and is a directory.
        // Information reports whether `path` itself exists. No open is counted, and Context
        // becomes 0.
        if (header.Flags & SL_OPEN_TARGET_DIRECTORY) {
            auto parent = Lookup(Parent(path));
            if (parent == nodes_.end() || !parent->second.Directory) {
                return STATUS_OBJECT_PATH_NOT_FOUND;
            }
            reply.Header.Operation.Create.Information = Lookup(path) != nodes_.end() ? FILE_EXISTS : FILE_DOES_NOT_EXIST;
            reply.Header.Operation.Create.Flags = EVENT_CREATE_DIRECTORY;
            reply.Header.Context = 0;
            return STATUS_SUCCESS;
        }
        auto found = Lookup(path);
        ULONG information = FILE_OPENED;
        if (found != nodes_.end()) {
            Node& node = found->second;
            // FILE_CREATE on an existing node is a collision, which CREATE_NEW shows as
            // ERROR_FILE_EXISTS.
            if (disposition == FILE_CREATE) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
            // A directory opened with FILE_NON_DIRECTORY_FILE is refused, as CreateFileW does
            // without FILE_FLAG_BACKUP_SEMANTICS.
            if (node.Directory && (options & FILE_NON_DIRECTORY_FILE)) {
                return STATUS_FILE_IS_A_DIRECTORY;
            }
            if (!node.Directory && (options & FILE_DIRECTORY_FILE)) {
                return STATUS_NOT_A_DIRECTORY;
            }
            // A node waiting for deletion takes no new opens.
            if (node.DeletePending) {
                return STATUS_DELETE_PENDING;
            }
            // The overwrite dispositions empty the data and touch the write and change times.
            // Information tells superseding apart from overwriting.
            if (disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF || disposition == FILE_SUPERSEDE) {
                node.Data.clear();
                node.Written = node.Changed = Now();
                information = disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
            }
        } else {
            // A new node needs a parent that exists and is a directory, so "\nodir\x" fails with
            // STATUS_OBJECT_PATH_NOT_FOUND.
            auto parent = Lookup(Parent(path));
            if (parent == nodes_.end() || !parent->second.Directory) {
                return STATUS_OBJECT_PATH_NOT_FOUND;
            }
            // FILE_OPEN and FILE_OVERWRITE never create a node.
            if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            Node node;
            node.Directory = (options & FILE_DIRECTORY_FILE) != 0;
            ULONG attributes = Field<uint32_t>(message, 40 + offsetof(EventCreate, FileAttributes));
            // A directory gets exactly FILE_ATTRIBUTE_DIRECTORY. A file gets the requested
            // attributes plus ARCHIVE, minus NORMAL. So a request for FILE_ATTRIBUTE_NORMAL leaves
            // only ARCHIVE.
            node.Attributes = node.Directory ? FILE_ATTRIBUTE_DIRECTORY : (attributes | FILE_ATTRIBUTE_ARCHIVE);
            node.Attributes &= ~ULONG(FILE_ATTRIBUTE_NORMAL);
            node.Created = node.Accessed = node.Written = node.Changed = Now();
            node.Index = nextIndex_++;
            ULONG descriptorOffset = Field<uint32_t>(message, 40 + offsetof(EventCreate, SecurityDescriptorOffset));
            // An offset of 0 means the message carries no descriptor, and a default descriptor is
            // built from a fixed SDDL string.
            if (descriptorOffset != 0) {
                const UCHAR* descriptor = message.data() + 40 + descriptorOffset;
                // The descriptor's length comes from the descriptor itself, not from the message.
                ULONG length = RtlLengthSecurityDescriptor(const_cast<UCHAR*>(descriptor));
                node.Security.assign(descriptor, descriptor + length);
            } else {
                platform::security::FromSddl(u"O:BAG:BAD:(A;;FA;;;WD)", &node.Security);
            }
            // The node goes under the upper-case key, and spelled_ keeps the case it was created
            // with under the same key.
            nodes_[Key(path)] = node;
            spelled_[Key(path)] = path;
            found = Lookup(path);
            information = FILE_CREATED;
        }
        // Every successful open counts, whether of an existing node or a new one.
        found->second.Opens++;
        reply.Header.Operation.Create.Information = information;
        reply.Header.Operation.Create.Flags = found->second.Directory ? EVENT_CREATE_DIRECTORY : 0;
        // The handle's context: whether it deletes its file at its cleanup.
        reply.Header.Context = (options & FILE_DELETE_ON_CLOSE) ? 1 : 2;
        return STATUS_SUCCESS;
    }

    NTSTATUS Cleanup(const std::vector<UCHAR>& message, const EventContext& header) {
        // The name's byte length is at 40 and its text at 44. A node that is already gone makes
        // the cleanup succeed with nothing to do.
        std::u16string path = Text(message, 44, Field<uint32_t>(message, 40));
        auto found = Lookup(path.empty() ? u"\\" : path);
        if (found == nodes_.end()) {
            return STATUS_SUCCESS;
        }
        // A delete-on-close handle marks the node pending at its own cleanup, even while other
        // handles are open.
        if (header.Context == 1) {
            found->second.DeletePending = true;
        }
        // Example: one delete-on-close handle takes Opens from 1 to 0 with the node pending, so
        // the node is erased. A node marked through a disposition, whose handle has context 2, is
        // erased the same way.
        if (--found->second.Opens <= 0 && found->second.DeletePending) {
            spelled_.erase(found->first);
            nodes_.erase(found);
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS Read(const std::vector<UCHAR>& message, Reply& reply) {
        auto offset = Field<int64_t>(message, 40);
        ULONG length = Field<uint32_t>(message, 48);
        auto found = Lookup(Text(message, 56, Field<uint32_t>(message, 52)));
        if (found == nodes_.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        const std::string& data = found->second.Data;
        // A read at or past the end is STATUS_END_OF_FILE, which the overlapped test sees as
        // ERROR_HANDLE_EOF.
        if (offset < 0 || static_cast<size_t>(offset) >= data.size()) {
            return STATUS_END_OF_FILE;
        }
        // Example: on "hello world" at offset 6, a 16-byte read returns min(16, 11 - 6) = 5 bytes.
        size_t count = std::min<size_t>(length, data.size() - static_cast<size_t>(offset));
        Put(reply.Data, data.data() + offset, count);
        // The position after the read: 11 in that example.
        reply.Header.Operation.CurrentByteOffset = offset + static_cast<int64_t>(count);
        return STATUS_SUCCESS;
    }

    NTSTATUS Write(HANDLE volume, std::vector<UCHAR>& message, Reply& reply) {
        // A non-zero request length at 56 means a notice, and the full message has to be fetched.
        ULONG requestLength = Field<uint32_t>(message, 56);
        if (requestLength != 0) {
            // A notice: the full message is fetched (through the client's bounce buffer, as a
            // vector is not user memory).
            ULONG serial = Field<uint32_t>(message, 8);
            std::vector<UCHAR> full(requestLength);
            DWORD bytes = 0;
            OVERLAPPED fetch{};
            BOOL fetched = DeviceIoControl(volume, IOCTL_EVENT_FETCH_WRITE, &serial, sizeof(serial), full.data(),
                                           requestLength, &bytes, &fetch);
            if (!fetched && GetLastError() == ERROR_IO_PENDING) {
                fetched = GetOverlappedResult(volume, &fetch, &bytes, TRUE);
            }
            if (!fetched) {
                return STATUS_CANCELLED;
            }
            // The vector is cut to the bytes actually returned and replaces `message`, so the
            // parsing below reads the full message.
            full.resize(bytes);
            message = std::move(full);
        }
        auto offset = Field<int64_t>(message, 40);
        ULONG length = Field<uint32_t>(message, 48);
        ULONG dataOffset = Field<uint32_t>(message, 52);
        auto found = Lookup(Text(message, 64, Field<uint32_t>(message, 60)));
        if (found == nodes_.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // The data must lie inside the message.
        if (dataOffset + static_cast<size_t>(length) > message.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        std::string& data = found->second.Data;
        // An offset of -1 means the end of the file, as for the overlapped test's all-ones offset.
        if (offset == -1) {
            offset = static_cast<int64_t>(data.size());
        }
        // A write past the end grows the data, and any gap is filled with NUL bytes.
        if (data.size() < static_cast<size_t>(offset) + length) {
            data.resize(static_cast<size_t>(offset) + length, '\0');
        }
        std::memcpy(data.data() + offset, message.data() + dataOffset, length);
        found->second.Written = found->second.Changed = Now();
        // BufferLength carries the count written while Data stays empty; LengthSet stops Answer
        // from overwriting it with 0.
        reply.Header.BufferLength = length;
        reply.LengthSet = true;
        reply.Header.Operation.CurrentByteOffset = offset + length;
        return STATUS_SUCCESS;
    }

    static LARGE_INTEGER Large(LONGLONG value) {
        LARGE_INTEGER large;
        large.QuadPart = value;
        return large;
    }
    static FILE_BASIC_INFORMATION Basic(const Node& node) {
        // The braced initializer follows FILE_BASIC_INFORMATION's field order: four times, then
        // the attributes.
        return {Large(node.Created), Large(node.Accessed), Large(node.Written), Large(node.Changed), node.Attributes};
    }
    static FILE_STANDARD_INFORMATION Standard(const Node& node) {
        FILE_STANDARD_INFORMATION standard{};
        // The allocation is rounded up to 4096 bytes: 0 stays 0, 12 becomes 4096, and 4097 becomes
        // 8192.
        standard.AllocationSize.QuadPart = static_cast<LONGLONG>((node.Data.size() + 4095) / 4096 * 4096);
        standard.EndOfFile.QuadPart = static_cast<LONGLONG>(node.Data.size());
        standard.NumberOfLinks = 1;
        standard.DeletePending = node.DeletePending;
        standard.Directory = node.Directory;
        return standard;
    }

    NTSTATUS QueryInformation(const std::vector<UCHAR>& message, Reply& reply) {
        // The class is at 40, the caller's room at 44, the name length at 48 and the name at 52.
        // An empty name is the root.
        ULONG informationClass = Field<uint32_t>(message, 40);
        ULONG room = Field<uint32_t>(message, 44);
        std::u16string path = Text(message, 52, Field<uint32_t>(message, 48));
        auto found = Lookup(path.empty() ? u"\\" : path);
        if (found == nodes_.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        const Node& node = found->second;
        switch (informationClass) {
        case FileBasicInformation: {
            FILE_BASIC_INFORMATION basic = Basic(node);
            Put(reply.Data, &basic, sizeof(basic));
            return STATUS_SUCCESS;
        }
        case FileStandardInformation: {
            FILE_STANDARD_INFORMATION standard = Standard(node);
            Put(reply.Data, &standard, sizeof(standard));
            return STATUS_SUCCESS;
        }
        case FileAttributeTagInformation: {
            FILE_ATTRIBUTE_TAG_INFORMATION tag{node.Attributes, 0};
            Put(reply.Data, &tag, sizeof(tag));
            return STATUS_SUCCESS;
        }
        case FileAllInformation: {
            FILE_ALL_INFORMATION all{};
            all.BasicInformation = Basic(node);
            all.StandardInformation = Standard(node);
            all.InternalInformation.IndexNumber.QuadPart = static_cast<LONGLONG>(node.Index);
            // The root has no spelled_ entry, so its name falls back to "\".
            std::u16string name = spelled_.count(found->first) ? spelled_[found->first] : u"\\";
            all.NameInformation.FileNameLength = static_cast<ULONG>(name.size() * 2);
            // Only the bytes before FileName are copied, so the structure's one-character name
            // array is not sent; the real name follows right after.
            Put(reply.Data, &all, offsetof(FILE_ALL_INFORMATION, NameInformation.FileName));
            Put(reply.Data, name.data(), name.size() * 2);
            // A reply larger than the caller's room is cut to that room and answered
            // STATUS_BUFFER_OVERFLOW.
            if (reply.Data.size() > room) {
                reply.Data.resize(room);
                return STATUS_BUFFER_OVERFLOW;
            }
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_PARAMETER;
        }
    }

    NTSTATUS SetInformation(const std::vector<UCHAR>& message, const EventContext& header, Reply& reply) {
        (void)header;
        ULONG informationClass = Field<uint32_t>(message, 40);
        ULONG length = Field<uint32_t>(message, 44);
        // `at` is the offset of the class's record in the message. Unlike the queries, an empty
        // name here is not turned into the root.
        ULONG at = Field<uint32_t>(message, 48);
        std::u16string path = Text(message, 56, Field<uint32_t>(message, 52));
        auto found = Lookup(path);
        if (found == nodes_.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        Node& node = found->second;
        switch (informationClass) {
        case FileBasicInformation: {
            auto basic = Field<FILE_BASIC_INFORMATION>(message, at);
            for (auto [value, field] : {std::pair{basic.CreationTime.QuadPart, &node.Created},
                                        std::pair{basic.LastAccessTime.QuadPart, &node.Accessed},
                                        std::pair{basic.LastWriteTime.QuadPart, &node.Written},
                                        std::pair{basic.ChangeTime.QuadPart, &node.Changed}}) {
                // Only times above 0 are stored, so 0 or a negative value leaves a time unchanged.
                if (value > 0) {
                    *field = value;
                }
            }
            if (basic.FileAttributes != 0) {
                // An attribute value of 0 changes nothing. Otherwise DIRECTORY and NORMAL are
                // stripped from the request, and DIRECTORY is put back only for directories.
                // Example: HIDDEN on a file gives exactly HIDDEN.
                node.Attributes = (basic.FileAttributes & ~ULONG(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL)) |
                                  (node.Directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
            }
            return STATUS_SUCCESS;
        }
        case FileEndOfFileInformation:
        case FileAllocationInformation: {
            auto size = Field<LONGLONG>(message, at);
            // An end of file always resizes: 3 on "twelve bytes" gives "twe". An allocation size
            // only shrinks the data; a larger one leaves it as it is.
            if (informationClass == FileEndOfFileInformation || size < static_cast<LONGLONG>(node.Data.size())) {
                node.Data.resize(static_cast<size_t>(size), '\0');
            }
            return STATUS_SUCCESS;
        }
        case FileDispositionInformation:
        case FileDispositionInformationEx: {
            // The plain class carries a one-byte flag; the Ex class carries flags in which
            // FILE_DISPOSITION_DELETE asks for the delete.
            bool remove = informationClass == FileDispositionInformation
                              ? Field<UCHAR>(message, at) != 0
                              : (Field<uint32_t>(message, at) & FILE_DISPOSITION_DELETE) != 0;
            // A directory with children refuses the delete.
            if (remove && node.Directory && HasChildren(path)) {
                return kDirectoryNotEmpty;
            }
            // A false flag clears a pending delete again.
            node.DeletePending = remove;
            reply.Header.Operation.DeletePending = remove ? 1 : 0;
            return STATUS_SUCCESS;
        }
        case FileRenameInformation: {
            bool replace = Field<UCHAR>(message, at) != 0;
            // The replace flag is at `at`, the name's byte length at at + 4 and the name at at +
            // 8. A name that does not start with "\" is joined to the source's parent: "x" renamed
            // from "\a\b" becomes "\a\x".
            std::u16string target = Text(message, at + 8, Field<uint32_t>(message, at + 4));
            if (target.empty() || target[0] != u'\\') {
                target = Join(Parent(path), target);
            }
            auto existing = Lookup(target);
            // A rename that only changes case has the same key and skips the collision checks.
            if (existing != nodes_.end() && Key(target) != Key(path)) {
                if (!replace) {
                    return STATUS_OBJECT_NAME_COLLISION;
                }
                // A replaced target must be a file that no handle holds open.
                if (existing->second.Directory || existing->second.Opens > 0) {
                    return STATUS_ACCESS_DENIED;
                }
                spelled_.erase(existing->first);
                nodes_.erase(existing);
            }
            // The node and everything below it move.
            std::u16string from = Key(path);
            // Matches are collected first and put back after the loop, so renamed keys are never
            // met again while the map is being walked. Example: "\top\sub\moved.txt" with path
            // "\top\sub" and target "\sub2" becomes "\sub2\moved.txt".
            std::vector<std::pair<std::u16string, Node>> moved;
            for (auto it = nodes_.begin(); it != nodes_.end();) {
                if (it->first == from || it->first.starts_with(from + u"\\")) {
                    std::u16string rest = spelled_[it->first].substr(path.size());
                    moved.emplace_back(target + rest, it->second);
                    spelled_.erase(it->first);
                    it = nodes_.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto& [name, moving] : moved) {
                nodes_[Key(name)] = moving;
                spelled_[Key(name)] = name;
            }
            // The reply's data is the target name the rename ended with.
            Put(reply.Data, target.data(), target.size() * 2);
            return STATUS_SUCCESS;
        }
        default:
            (void)length;
            return STATUS_INVALID_PARAMETER;
        }
    }

    NTSTATUS List(const std::vector<UCHAR>& message, const EventContext& header, Reply& reply) {
        // The class is at 40, the starting index at 44, the room at 48; the directory name and
        // pattern lengths and the pattern offset follow.
        ULONG informationClass = Field<uint32_t>(message, 40);
        ULONG index = Field<uint32_t>(message, 44);
        ULONG room = Field<uint32_t>(message, 48);
        ULONG directoryLength = Field<uint32_t>(message, 52);
        ULONG patternLength = Field<uint32_t>(message, 56);
        ULONG patternOffset = Field<uint32_t>(message, 60);
        std::u16string directory = Text(message, EVENT_DIRECTORY_NAME_OFFSET, directoryLength);
        std::u16string pattern = Text(message, EVENT_DIRECTORY_NAME_OFFSET + patternOffset + 2, patternLength);
        if (directory.empty()) {
            directory = u"\\";
        }
        if (informationClass != FileBothDirectoryInformation && informationClass != FileFullDirectoryInformation) {
            return STATUS_INVALID_INFO_CLASS;
        }
        // The pattern is upper-cased, or "*" when empty, because FsRtlIsNameInExpression with
        // IgnoreCase TRUE takes an upper-case expression.
        std::u16string expression = Key(pattern.empty() ? u"*" : pattern);
        UNICODE_STRING expressionString{static_cast<USHORT>(expression.size() * 2),
                                        static_cast<USHORT>(expression.size() * 2),
                                        reinterpret_cast<PWSTR>(expression.data())};
        std::vector<std::u16string> names = Children(directory);
        ULONG position = 0;
        ULONG last = 0;  // where the last entry packed starts
        bool packed = false;
        // `index` is a position in Children's order. Names that do not match advance it too, so a
        // resumed listing skips them.
        for (ULONG i = index; i < names.size(); i++) {
            std::u16string name = names[i];
            UNICODE_STRING nameString{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                                      reinterpret_cast<PWSTR>(name.data())};
            if (!FsRtlIsNameInExpression(&expressionString, &nameString, TRUE, nullptr)) {
                index = i + 1;
                continue;
            }
            const Node& node = Lookup(Join(directory, name))->second;
            // Both classes share their fields up to EaSize, and FileName starts at a different
            // offset in each, so only `fixed` differs.
            ULONG fixed = informationClass == FileBothDirectoryInformation
                              ? offsetof(FILE_BOTH_DIR_INFORMATION, FileName)
                              : offsetof(FILE_FULL_DIR_INFORMATION, FileName);
            ULONG size = fixed + static_cast<ULONG>(name.size() * 2);
            // Each entry starts on an 8-byte boundary. Example: if the first entry ends at 101,
            // the next starts at 104.
            ULONG start = static_cast<ULONG>(ALIGN_UP_BY(position, 8));
            // The loop stops when the next entry would not fit, or after one entry when
            // SL_RETURN_SINGLE_ENTRY is set.
            if (start + size > room || (packed && (header.Flags & SL_RETURN_SINGLE_ENTRY))) {
                break;
            }
            reply.Data.resize(start + size, 0);
            FILE_BOTH_DIR_INFORMATION entry{};
            entry.FileIndex = i;
            entry.CreationTime = Large(node.Created);
            entry.LastAccessTime = Large(node.Accessed);
            entry.LastWriteTime = Large(node.Written);
            entry.ChangeTime = Large(node.Changed);
            entry.EndOfFile.QuadPart = static_cast<LONGLONG>(node.Data.size());
            entry.AllocationSize = Standard(node).AllocationSize;
            entry.FileAttributes = node.Attributes;
            entry.FileNameLength = static_cast<ULONG>(name.size() * 2);
            // Only the fields through EaSize are copied, the part both layouts share, so a
            // both-directory entry keeps its short-name fields zero.
            std::memcpy(reply.Data.data() + start, &entry, offsetof(FILE_FULL_DIR_INFORMATION, EaSize) + 4);
            std::memcpy(reply.Data.data() + start + fixed, name.data(), name.size() * 2);
            if (packed) {
                // The previous entry's first field, NextEntryOffset, is patched to point here: for
                // entries at 0 and 104 it becomes 104.
                ULONG next = start - last;
                std::memcpy(reply.Data.data() + last, &next, sizeof(next));
            }
            last = start;
            position = start + size;
            packed = true;
            index = i + 1;
        }
        // The index where the next listing resumes.
        reply.Header.Operation.DirectoryIndex = index;
        if (!packed) {
            // With nothing packed, the index as the message sent it tells a first listing,
            // STATUS_NO_SUCH_FILE, from a listing that has run out, STATUS_NO_MORE_FILES.
            return Field<uint32_t>(message, 44) == 0 ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES;
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS QueryVolume(const std::vector<UCHAR>& message, Reply& reply) {
        switch (Field<uint32_t>(message, 40)) {
        case FileFsVolumeInformation: {
            std::u16string label = u"TESTVOL";
            FILE_FS_VOLUME_INFORMATION volume{};
            volume.VolumeSerialNumber = kSerialNumber;
            volume.VolumeLabelLength = static_cast<ULONG>(label.size() * 2);
            // The fixed fields come first and then the label's text, with VolumeLabelLength giving
            // its byte count.
            Put(reply.Data, &volume, offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel));
            Put(reply.Data, label.data(), label.size() * 2);
            return STATUS_SUCCESS;
        }
        case FileFsAttributeInformation: {
            std::u16string name = u"TESTFS";
            FILE_FS_ATTRIBUTE_INFORMATION attribute{};
            // Names are reported case-preserving but not case-sensitive, as Key's comparison makes
            // them.
            attribute.FileSystemAttributes = FILE_CASE_PRESERVED_NAMES;
            attribute.MaximumComponentNameLength = 255;
            attribute.FileSystemNameLength = static_cast<ULONG>(name.size() * 2);
            Put(reply.Data, &attribute, offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName));
            Put(reply.Data, name.data(), name.size() * 2);
            return STATUS_SUCCESS;
        }
        case FileFsFullSizeInformation: {
            FILE_FS_FULL_SIZE_INFORMATION size{};
            size.TotalAllocationUnits.QuadPart = kTotalUnits;
            size.CallerAvailableAllocationUnits.QuadPart = kCallerUnits;
            size.ActualAvailableAllocationUnits.QuadPart = kFreeUnits;
            size.SectorsPerAllocationUnit = kUnitSectors;
            size.BytesPerSector = kSectorBytes;
            Put(reply.Data, &size, sizeof(size));
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_PARAMETER;
        }
    }

    NTSTATUS QuerySecurity(const std::vector<UCHAR>& message, Reply& reply) {
        ULONG room = Field<uint32_t>(message, 44);
        // The caller's room is at 44, the name length at 48 and the name at 52.
        auto found = Lookup(Text(message, 52, Field<uint32_t>(message, 48)));
        if (found == nodes_.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // Sent whole even when the caller's room is smaller: the driver then reports the size.
        (void)room;
        const std::vector<UCHAR>& descriptor = found->second.Security;
        Put(reply.Data, descriptor.data(), descriptor.size());
        return STATUS_SUCCESS;
    }

    NTSTATUS SetSecurity(const std::vector<UCHAR>& message) {
        ULONG length = Field<uint32_t>(message, 44);
        ULONG at = Field<uint32_t>(message, 48);
        auto found = Lookup(Text(message, 56, Field<uint32_t>(message, 52)));
        if (found == nodes_.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // The new descriptor must lie inside the message. It replaces the stored one whole.
        if (at + static_cast<size_t>(length) > message.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        found->second.Security.assign(message.begin() + at, message.begin() + at + length);
        return STATUS_SUCCESS;
    }

    // lock_ guards every member below. Find, Count, Seen and Answer each take it.
    std::mutex lock_;
    std::map<std::u16string, Node> nodes_;       // by upper-case path
    // Holds the same keys as nodes_, apart from the root.
    std::map<std::u16string, std::u16string> spelled_;  // the paths as created
    std::map<UCHAR, int> seen_;
    ULONGLONG nextIndex_ = 1;
    LONGLONG clock_ = 0;
};

// The fixture: a volume linked as Q:, served by a TestFileSystem in a thread of the service
// process, and the application's process to call from.
class ServedVolumeTest : public VolumeTest {
protected:
    // The order matters: the base volume, DO_DIRECT_IO, the Q: link, the service threads in the
    // service process, and then Settle, all before any test call.
    void SetUp() override {
        VolumeTest::SetUp();
        // As the volume mount makes it: reads and writes come with an MDL.
        mount_->Volume->Flags |= DO_DIRECT_IO;
        ASSERT_EQ(CreateLink(u"\\??\\Q:", mount_->DiskName), STATUS_SUCCESS);
        // The service threads are created while the service process is current, so their calls are
        // that process's.
        platform::ProcessScope scope(service_->Process());
        for (int i = 0; i < serviceThreadCount_; i++) {
            HANDLE thread = CreateThread(
                nullptr, 0,
                [](LPVOID parameter) -> DWORD {
                    static_cast<TestFileSystem*>(parameter)->Serve(L"\\\\.\\Q:");
                    return 0;
                },
                &fs_, 0, nullptr);
            ASSERT_NE(thread, nullptr);
            serviceThreads_.push_back(thread);
        }
        // The service's first waits are parked before the application opens anything.
        Settle();
    }
    void TearDown() override {
        // The unmount ends the service's waits, and with them its thread.
        Unmount(mount_);
        mount_ = nullptr;
        {
            platform::ProcessScope scope(service_->Process());
            for (HANDLE thread : serviceThreads_) {
                // An INFINITE wait: a service thread that never ends hangs the teardown instead of
                // leaking.
                EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
                EXPECT_TRUE(CloseHandle(thread));
            }
        }
        // The link is removed only after the service threads have ended.
        EXPECT_EQ(DeleteLink(u"\\??\\Q:"), STATUS_SUCCESS);
        VolumeTest::TearDown();
    }

    // Runs the calls of the application's process.
    PEPROCESS App() const { return app_->Process(); }

    TestFileSystem fs_;
    // More than one thread adds parallel waits, but Answer's lock still answers messages one at a
    // time.
    int serviceThreadCount_ = 1;  // set before SetUp for more
    std::vector<HANDLE> serviceThreads_;
};

}  // namespace vintafs::test
