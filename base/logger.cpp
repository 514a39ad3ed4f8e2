// Messages to the system event log.
//
// An event-log entry holds at most ERROR_LOG_MAXIMUM_SIZE bytes, so a message is written as a run
// of entries of 95 characters each (the last holds the rest), all with the same identifier and
// final status. Logging never fails its caller: without memory the message, or its tail, is lost.

#include "base/logger.h"

#include "base/global.h"

// LogInfo: writes Format and its arguments as an information message of Logger's driver object,
// with Logger's major function. Takes no lock.
VOID LogInfo(struct Logger* Logger, PCWSTR Format, ...) {
    va_list arguments;
    va_start(arguments, Format);
    WriteEventLogEntry(Logger->DriverObject, Logger->MajorFunction, PIVRA_INFO_MESSAGE, 0, Format, arguments);
    va_end(arguments);
}

// LogError: writes Format and its arguments as an error message whose entries carry Status as
// their final status, and returns Status so that a caller can log and return in one step. Takes
// no lock.
NTSTATUS LogError(struct Logger* Logger, NTSTATUS Status, PCWSTR Format, ...) {
    va_list arguments;
    va_start(arguments, Format);
    WriteEventLogEntry(Logger->DriverObject, Logger->MajorFunction, PIVRA_ERROR_MESSAGE, Status, Format, arguments);
    va_end(arguments);
    return Status;
}

// WriteEventLogEntry: formats the text into a buffer of its own (cut after 2047 characters) and
// writes it piece by piece; an entry that cannot be allocated ends the message there. Owns and
// frees the text buffer; takes no lock.
VOID WriteEventLogEntry(PDRIVER_OBJECT DriverObject, UCHAR MajorFunction, NTSTATUS MessageId, NTSTATUS FinalStatus,
                        PCWSTR Format, va_list Arguments) {
    const SIZE_T bufferChars = EVENT_LOG_MAX_TEXT_CHARS + 1;
    PWCHAR text = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, bufferChars * sizeof(WCHAR), PIVRA_POOL_TAG);
    if (text == NULL) {
        return;
    }
    // The buffer comes zeroed, and its last character is never written: the text is always
    // terminated, also when it was cut.
    int written = _vsnwprintf(text, EVENT_LOG_MAX_TEXT_CHARS, Format, Arguments);
    SIZE_T length = 0;
    while (length < EVENT_LOG_MAX_TEXT_CHARS && text[length] != L'\0') {
        length++;
    }
    // -1 with a full buffer is a text that did not fit, which is kept as cut; -1 with anything
    // less is a formatting failure, which loses the message.
    if (written < 0 && length < EVENT_LOG_MAX_TEXT_CHARS) {
        ExFreePoolWithTag(text, PIVRA_POOL_TAG);
        return;
    }

    for (SIZE_T offset = 0; offset < length; offset += EVENT_LOG_PIECE_CHARS) {
        SIZE_T pieceChars = length - offset;
        if (pieceChars > EVENT_LOG_PIECE_CHARS) {
            pieceChars = EVENT_LOG_PIECE_CHARS;
        }
        // The packet, then the piece and its terminating zero from offset 40 (DumpData) on: a full
        // piece makes a 240-byte entry, the most an entry may be.
        UCHAR entrySize = (UCHAR)((pieceChars + 25) * sizeof(WCHAR));
        PIO_ERROR_LOG_PACKET entry = (PIO_ERROR_LOG_PACKET)IoAllocateErrorLogEntry(DriverObject, entrySize);
        if (entry == NULL) {
            break;
        }
        RtlZeroMemory(entry, entrySize);
        entry->MajorFunctionCode = MajorFunction;
        entry->NumberOfStrings = 1;
        entry->StringOffset = (USHORT)FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData);
        entry->ErrorCode = MessageId;
        entry->FinalStatus = FinalStatus;
        RtlCopyMemory((PUCHAR)entry + entry->StringOffset, text + offset, pieceChars * sizeof(WCHAR));
        IoWriteErrorLogEntry(entry);
    }
    ExFreePoolWithTag(text, PIVRA_POOL_TAG);
}
