// Decoding the driver's messages.

#include "message.h"

#include <cstddef>
#include <cstring>

#include "security.h"

namespace vintafs::detail {

namespace {

// True when [offset, offset + length) lies within the message.
bool Within(const Message& message, uint64_t offset, uint64_t length) {
    // Checks offset <= size first, so size - offset cannot wrap, and offset + length is never
    // computed. Example: size 100, offset 90, length 20 fails because 20 > 10.
    return offset <= message.Bytes.size() && length <= message.Bytes.size() - offset;
}

// A text of `length` bytes at `offset`: a view into the message when it starts at an even offset,
// else an aligned copy in `scratch`. False when it does not lie within the message or is not a
// whole number of code units.
bool Text(const Message& message, uint64_t offset, uint64_t length, std::u16string& scratch,
          std::u16string_view& text) {
    // An odd byte count is refused before anything is read. Length 0 gives an empty text.
    if ((length & 1) != 0 || !Within(message, offset, length)) {
        return false;
    }
    const uint8_t* start = message.Bytes.data() + offset;
    const size_t units = static_cast<size_t>(length / 2);
    // Tests the address, not the offset, so a view is made only where char16_t reads are aligned.
    // Otherwise the bytes are copied into scratch and the view points there, so it stays valid
    // only until that scratch string is reused.
    if ((reinterpret_cast<uintptr_t>(start) & 1) == 0) {
        text = std::u16string_view(reinterpret_cast<const char16_t*>(start), units);
        return true;
    }
    scratch.resize(units);
    std::memcpy(scratch.data(), start, static_cast<size_t>(length));
    text = scratch;
    return true;
}

template <typename T>
T Read(const Message& message, size_t offset) {
    // The caller must have checked the bounds; memcpy reads the value without assuming alignment.
    T value;
    std::memcpy(&value, message.Bytes.data() + offset, sizeof(value));
    return value;
}

}  // namespace

// Only the header's Length is checked here; each Decode function checks its own offsets against
// Bytes. Header and Bytes point into `received`, which must outlive the message.
NTSTATUS CheckMessage(std::span<const uint8_t> received, Message& message) {
    if (received.size() < EVENT_CONTEXT_FIXED_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* header = reinterpret_cast<const EventContext*>(received.data());
    if (header->Length < EVENT_CONTEXT_FIXED_LENGTH || header->Length > received.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    message.Header = header;
    // Bytes past Length are cut off, so no decoder sees them even when more was received.
    message.Bytes = received.first(header->Length);
    return STATUS_SUCCESS;
}

NTSTATUS DecodeCreate(const Message& message, TextScratch& scratch, CreateFields& fields) {
    const EventCreate& create = message.Header->Operation.Create;
    fields.Create = &create;
    // The create's offsets count from the payload, which starts at EVENT_CONTEXT_HEADER_LENGTH.
    // The sums are 64-bit, so a large 32-bit offset cannot wrap.
    const uint64_t payload = EVENT_CONTEXT_HEADER_LENGTH;
    if (!Text(message, payload + create.FileNameOffset, create.FileNameLength, scratch.Path, fields.Path)) {
        return STATUS_INVALID_PARAMETER;
    }
    fields.SecurityDescriptor = {};
    if (create.SecurityDescriptorOffset != 0) {
        // The descriptor's block ends where the name blocks begin.
        uint64_t start = payload + create.SecurityDescriptorOffset;
        uint64_t end = payload + create.ObjectNameOffset;
        // end < start is tested first so that end - start cannot wrap.
        if (end < start || !Within(message, start, end - start)) {
            return STATUS_INVALID_PARAMETER;
        }
        auto block = message.Bytes.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start));
        // The descriptor may be shorter than its block: a length of 0 refuses it, otherwise only
        // the descriptor's own length is kept.
        uint32_t length = SelfRelativeLength(block);
        if (length == 0) {
            return STATUS_INVALID_PARAMETER;
        }
        fields.SecurityDescriptor = block.first(length);
    }
    return STATUS_SUCCESS;
}

NTSTATUS DecodePath(const Message& message, TextScratch& scratch, PathFields& fields) {
    const EventCleanupClose& payload = message.Header->Operation.Cleanup;
    // The name sits at a fixed offset after the payload's fixed fields; only its length comes from
    // the message.
    if (!Text(message, offsetof(EventContext, Operation.Cleanup.FileName), payload.FileNameLength, scratch.Path,
              fields.Path)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DecodeQueryInformation(const Message& message, TextScratch& scratch, QueryInformationFields& fields) {
    const EventQueryInformation& payload = message.Header->Operation.QueryInformation;
    fields.InformationClass = payload.FileInformationClass;
    fields.BufferLength = payload.BufferLength;
    if (!Text(message, offsetof(EventContext, Operation.QueryInformation.FileName), payload.FileNameLength,
              scratch.Path, fields.Path)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DecodeDirectory(const Message& message, TextScratch& scratch, DirectoryFields& fields) {
    const EventDirectory& payload = message.Header->Operation.Directory;
    fields.InformationClass = payload.FileInformationClass;
    fields.FileIndex = payload.FileIndex;
    fields.BufferLength = payload.BufferLength;
    // The pattern is read 2 bytes past the name's start plus SearchPatternOffset; e.g.
    // SearchPatternOffset 40 puts it at EVENT_DIRECTORY_NAME_OFFSET + 42. It goes into
    // scratch.Second, so a copied path in scratch.Path is not overwritten.
    const uint64_t name = EVENT_DIRECTORY_NAME_OFFSET;
    if (!Text(message, name, payload.DirectoryNameLength, scratch.Path, fields.Path)) {
        return STATUS_INVALID_PARAMETER;
    }
    fields.Pattern = {};
    if (payload.SearchPatternLength != 0) {
        if (!Text(message, name + uint64_t{payload.SearchPatternOffset} + 2, payload.SearchPatternLength,
                  scratch.Second, fields.Pattern)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS DecodeRead(const Message& message, TextScratch& scratch, ReadFields& fields) {
    const EventRead& payload = message.Header->Operation.Read;
    fields.ByteOffset = payload.ByteOffset;
    fields.Length = payload.BufferLength;
    if (!Text(message, offsetof(EventContext, Operation.Read.FileName), payload.FileNameLength, scratch.Path,
              fields.Path)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DecodeWrite(const Message& message, TextScratch& scratch, WriteFields& fields) {
    const EventWrite& payload = message.Header->Operation.Write;
    fields.ByteOffset = payload.ByteOffset;
    fields.Length = payload.BufferLength;
    fields.RequestLength = payload.RequestLength;
    if (!Text(message, EVENT_WRITE_NAME_OFFSET, payload.FileNameLength, scratch.Path, fields.Path)) {
        return STATUS_INVALID_PARAMETER;
    }
    fields.Data = {};
    // A notice carries no data: RequestLength is the size of the full message still to be fetched,
    // which must cover at least the fixed part. Data stays empty.
    if (payload.RequestLength != 0) {
        // A notice: the data comes with the full message.
        if (payload.RequestLength < EVENT_CONTEXT_FIXED_LENGTH) {
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    // The data must follow the path's zero code unit.
    if (payload.BufferOffset < uint64_t{EVENT_WRITE_NAME_OFFSET} + payload.FileNameLength + 2 ||
        !Within(message, payload.BufferOffset, payload.BufferLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    fields.Data = message.Bytes.subspan(payload.BufferOffset, payload.BufferLength);
    return STATUS_SUCCESS;
}

NTSTATUS DecodeSetInformation(const Message& message, TextScratch& scratch, SetInformationFields& fields) {
    const EventSetInformation& payload = message.Header->Operation.SetInformation;
    fields.InformationClass = payload.FileInformationClass;
    if (!Text(message, EVENT_SET_INFORMATION_NAME_OFFSET, payload.FileNameLength, scratch.Path, fields.Path)) {
        return STATUS_INVALID_PARAMETER;
    }
    const uint64_t at = payload.BufferOffset;
    // The buffer may not start inside the path.
    if (at < uint64_t{EVENT_SET_INFORMATION_NAME_OFFSET} + payload.FileNameLength) {
        return STATUS_INVALID_PARAMETER;
    }
    fields.Data = {};
    fields.Target = {};
    fields.ReplaceIfExists = false;
    const uint32_t cls = payload.FileInformationClass;
    if (cls == 10 || cls == 11) {  // FileRenameInformation, FileLinkInformation
        // The fixed part of EventSetTarget must lie within the message before its first byte (the
        // replace flag) and its name length are read.
        if (!Within(message, at, EVENT_SET_TARGET_NAME_OFFSET)) {
            return STATUS_INVALID_PARAMETER;
        }
        fields.ReplaceIfExists = message.Bytes[static_cast<size_t>(at)] != 0;
        // The name length comes from the message unchecked; Text then tests it against the bytes
        // that remain.
        uint32_t length = Read<uint32_t>(message, static_cast<size_t>(at) + offsetof(EventSetTarget, FileNameLength));
        if (!Text(message, at + EVENT_SET_TARGET_NAME_OFFSET, length, scratch.Second, fields.Target)) {
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    // Every other class passes the raw buffer on, and all BufferLength bytes at BufferOffset must
    // lie within the message.
    if (!Within(message, at, payload.BufferLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    fields.Data = message.Bytes.subspan(static_cast<size_t>(at), payload.BufferLength);
    return STATUS_SUCCESS;
}

// Reads only fixed-position fields in the part CheckMessage already ensured, so it has no failure
// path.
NTSTATUS DecodeQueryVolume(const Message& message, QueryVolumeFields& fields) {
    fields.InformationClass = message.Header->Operation.QueryVolume.FsInformationClass;
    fields.BufferLength = message.Header->Operation.QueryVolume.BufferLength;
    return STATUS_SUCCESS;
}

NTSTATUS DecodeQuerySecurity(const Message& message, TextScratch& scratch, QuerySecurityFields& fields) {
    const EventQuerySecurity& payload = message.Header->Operation.QuerySecurity;
    fields.SecurityInformation = payload.SecurityInformation;
    fields.BufferLength = payload.BufferLength;
    if (!Text(message, offsetof(EventContext, Operation.QuerySecurity.FileName), payload.FileNameLength,
              scratch.Path, fields.Path)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DecodeSetSecurity(const Message& message, TextScratch& scratch, SetSecurityFields& fields) {
    const EventSetSecurity& payload = message.Header->Operation.SetSecurity;
    fields.SecurityInformation = payload.SecurityInformation;
    if (!Text(message, EVENT_SET_SECURITY_NAME_OFFSET, payload.FileNameLength, scratch.Path, fields.Path)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The descriptor must start no earlier than the end of the path and lie within the message.
    // Its full given length is passed on, once SelfRelativeLength accepts it.
    if (payload.SecurityDescriptorOffset < uint64_t{EVENT_SET_SECURITY_NAME_OFFSET} + payload.FileNameLength ||
        !Within(message, payload.SecurityDescriptorOffset, payload.SecurityDescriptorLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto descriptor = message.Bytes.subspan(payload.SecurityDescriptorOffset, payload.SecurityDescriptorLength);
    if (SelfRelativeLength(descriptor) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    fields.SecurityDescriptor = descriptor;
    return STATUS_SUCCESS;
}

NTSTATUS DecodeLock(const Message& message, TextScratch& scratch, LockFields& fields) {
    const EventLock& payload = message.Header->Operation.Lock;
    // Offset, range length and key are copied as sent; only the path is checked.
    fields.ByteOffset = payload.ByteOffset;
    fields.Length = payload.RangeLength;
    fields.Key = payload.Key;
    if (!Text(message, offsetof(EventContext, Operation.Lock.FileName), payload.FileNameLength, scratch.Path,
              fields.Path)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

}  // namespace vintafs::detail
