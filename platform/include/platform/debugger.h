// The kernel debugger's side of DbgPrint and DbgPrintEx: what the driver printed, for tests to read
// and tools to show, and the filter that decides which DbgPrintEx messages get through.
//
// Each call that gets through is one message, kept as formatted (a line keeps its "\n"); a call
// transmits at most 512 characters, as the kernel's does. The last 10000 messages are kept. With
// the environment variable VINTAFS_DEBUG_OUTPUT set, every message is also written to stderr.
//
// Filtering: DbgPrint always gets through. DbgPrintEx(ComponentId, Level, ...) takes a Level of 0
// to 31 as a bit number (DPFLTR_ERROR_LEVEL is bit 0) and a larger Level as a mask of bits; the
// message gets through when one of its bits is enabled for the component or for every component.
// By default only the error level is enabled, for every component.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nt/ntbase.h"

namespace platform::debugger {

// The messages kept, oldest first.
std::vector<std::string> DebuggerOutput();
void ClearDebuggerOutput();

// A position in the output: the messages printed after it are DebuggerOutputSince(mark), one after
// the other.
uint64_t DebuggerMark();
std::string DebuggerOutputSince(uint64_t mark);

// Enables or disables, for one component, the levels that `level` names (a bit number up to 31, a
// mask above).
void SetDebugFilter(ULONG componentId, ULONG level, bool enabled);
// Lets every DbgPrintEx message through (or, with false, only the error level and what the
// components enable).
void ShowAllDebugLevels(bool show);
// Back to the default filter.
void ResetDebugFilter();

}  // namespace platform::debugger
