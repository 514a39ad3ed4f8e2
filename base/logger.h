// Messages to the system event log: information and errors, as printf-style wide text.
#pragma once

#include "base/kernel.h"

// The event-log context a routine passes when it writes a message.
struct Logger {
    PDRIVER_OBJECT DriverObject;  // the I/O object the entries are allocated for
    UCHAR MajorFunction;          // the request's major function, or 0
};

// The identifiers of the driver's two messages; the driver's message table gives both the text
// "%2\r\n", so that the log shows exactly the driver's text.
#define PIVRA_INFO_MESSAGE ((NTSTATUS)0x40060001L)
#define PIVRA_ERROR_MESSAGE ((NTSTATUS)0xC0060002L)

// The longest text one message keeps, and the characters each event-log entry carries of it.
#define EVENT_LOG_MAX_TEXT_CHARS 2047
#define EVENT_LOG_PIECE_CHARS 95

// Writes an information message.
VOID LogInfo(struct Logger* Logger, PCWSTR Format, ...);

// Writes an error message whose entries carry Status as their final status; returns Status.
NTSTATUS LogError(struct Logger* Logger, NTSTATUS Status, PCWSTR Format, ...);

// Formats the text and writes it as entries of MessageId with FinalStatus, 95 characters each.
VOID WriteEventLogEntry(PDRIVER_OBJECT DriverObject, UCHAR MajorFunction, NTSTATUS MessageId, NTSTATUS FinalStatus,
                        PCWSTR Format, va_list Arguments);
