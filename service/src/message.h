// Decoding the driver's messages. Every length and offset is checked against the message's
// length, and that against the bytes received, before anything is read: a message that does not
// hold together is refused as a whole (STATUS_INVALID_PARAMETER) and never read beyond its end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vintafs/system.h"

namespace vintafs::detail {

// A received message whose header has been checked: Length is at least the fixed part and within
// the bytes received. Bytes holds exactly Length bytes.
struct Message {
    const EventContext* Header = nullptr;
    std::span<const uint8_t> Bytes;
};

// Checks the header of `received`. STATUS_INVALID_PARAMETER when it is shorter than the fixed
// part or its Length is below the fixed part or beyond what was received.
NTSTATUS CheckMessage(std::span<const uint8_t> received, Message& message);

// Aligned copies of texts that the message does not hold at an even offset; reused from message
// to message so that decoding allocates only when a text is longer than any before.
struct TextScratch {
    std::u16string Path;
    std::u16string Second;
};

// The fields of each operation, as views into the message (or into the scratch).
struct CreateFields {
    std::u16string_view Path;
    std::span<const uint8_t> SecurityDescriptor;
    const EventCreate* Create = nullptr;
};
struct PathFields {
    std::u16string_view Path;
};
struct QueryInformationFields {
    uint32_t InformationClass = 0;
    uint32_t BufferLength = 0;
    std::u16string_view Path;
};
struct DirectoryFields {
    uint32_t InformationClass = 0;
    uint32_t FileIndex = 0;
    uint32_t BufferLength = 0;
    std::u16string_view Path;
    std::u16string_view Pattern;  // empty when the handle has none
};
struct ReadFields {
    int64_t ByteOffset = 0;
    uint32_t Length = 0;
    std::u16string_view Path;
};
struct WriteFields {
    int64_t ByteOffset = 0;
    uint32_t Length = 0;
    uint32_t RequestLength = 0;      // not 0: a notice; the full message must be fetched
    std::u16string_view Path;
    std::span<const uint8_t> Data;   // empty in a notice
};
struct SetInformationFields {
    uint32_t InformationClass = 0;
    std::u16string_view Path;
    std::span<const uint8_t> Data;   // the caller's buffer, for every class but a rename or link
    bool ReplaceIfExists = false;    // a rename or link
    std::u16string_view Target;      // a rename or link: the new name as sent
};
struct QueryVolumeFields {
    uint32_t InformationClass = 0;
    uint32_t BufferLength = 0;
};
struct QuerySecurityFields {
    uint32_t SecurityInformation = 0;
    uint32_t BufferLength = 0;
    std::u16string_view Path;
};
struct SetSecurityFields {
    uint32_t SecurityInformation = 0;
    std::span<const uint8_t> SecurityDescriptor;
    std::u16string_view Path;
};
struct LockFields {
    uint64_t ByteOffset = 0;
    uint64_t Length = 0;
    uint32_t Key = 0;
    std::u16string_view Path;
};

// Each returns STATUS_SUCCESS with the fields, or STATUS_INVALID_PARAMETER for a message whose
// fields do not lie within it.
NTSTATUS DecodeCreate(const Message& message, TextScratch& scratch, CreateFields& fields);
NTSTATUS DecodePath(const Message& message, TextScratch& scratch, PathFields& fields);  // cleanup, close, flush
NTSTATUS DecodeQueryInformation(const Message& message, TextScratch& scratch, QueryInformationFields& fields);
NTSTATUS DecodeDirectory(const Message& message, TextScratch& scratch, DirectoryFields& fields);
NTSTATUS DecodeRead(const Message& message, TextScratch& scratch, ReadFields& fields);
NTSTATUS DecodeWrite(const Message& message, TextScratch& scratch, WriteFields& fields);
NTSTATUS DecodeSetInformation(const Message& message, TextScratch& scratch, SetInformationFields& fields);
NTSTATUS DecodeQueryVolume(const Message& message, QueryVolumeFields& fields);
NTSTATUS DecodeQuerySecurity(const Message& message, TextScratch& scratch, QuerySecurityFields& fields);
NTSTATUS DecodeSetSecurity(const Message& message, TextScratch& scratch, SetSecurityFields& fields);
NTSTATUS DecodeLock(const Message& message, TextScratch& scratch, LockFields& fields);

}  // namespace vintafs::detail
