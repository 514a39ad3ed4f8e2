// Debugger output: DbgPrint, DbgPrintEx and vDbgPrintEx format with _vsnprintf into a 512-character
// message, as the kernel does, pass the component filter, and go to the debugger's record (and to
// stderr when VINTAFS_DEBUG_OUTPUT is set).

#include "platform/debugger.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "nt/kernel.h"
#include "platform/verifier.h"

namespace platform::debugger {
namespace {

// A call whose formatted text is longer than this keeps only the first 512 characters.
constexpr size_t kMessageLimit = 512;  // characters a single call transmits
constexpr size_t kKept = 10000;        // messages the record keeps
// LevelMask uses this bit to tell a mask from a level number.
constexpr ULONG kMaskBit = 0x80000000;  // marks a Level that is a mask (DPFLTR_MASK)
// By default every component shows only the error level.
constexpr ULONG kDefaultMask = 1u << DPFLTR_ERROR_LEVEL;

struct State {
    std::mutex lock;
    std::deque<std::string> messages;
    // Together with messages.size() this numbers every message ever printed, so marks stay valid
    // after trimming and clearing.
    uint64_t first = 0;  // number of messages.front() among all messages ever printed
    // Levels shown for every component; Enabled ORs each component's own bits on top, so a
    // component entry can add levels but never hide one set here.
    ULONG everyComponent = kDefaultMask;
    std::map<ULONG, ULONG> components;
};

State& S() {
    static State* state = new State;  // never destroyed: drivers may print while the process exits
    return *state;
}

ULONG LevelMask(ULONG level) {
    // Levels 0 to 31 become one bit (3 gives 0x8); a larger value is taken as a mask without its
    // marker bit (0x80000006 gives 0x6).
    return level <= 31 ? 1u << level : level & ~kMaskBit;
}

bool Enabled(ULONG componentId, ULONG level) {
    ULONG mask = LevelMask(level);
    auto& s = S();
    std::lock_guard guard(s.lock);
    ULONG enabled = s.everyComponent;
    auto found = s.components.find(componentId);
    if (found != s.components.end()) {
        enabled |= found->second;
    }
    return (mask & enabled) != 0;
}

void Print(PCSTR format, va_list arguments) {
    if (format == nullptr) {
        verifier::Report(0, "format-null", "debugger output with a null format");
        return;
    }
    char buffer[kMessageLimit];
    int length = _vsnprintf(buffer, sizeof(buffer), format, arguments);
    // A negative result means the text did not fit, so the whole buffer is kept.
    std::string message(buffer, length < 0 ? sizeof(buffer) : static_cast<size_t>(length));
    auto& s = S();
    std::lock_guard guard(s.lock);
    // Read on each call and written under the lock, so stderr shows messages in the record's
    // order.
    if (std::getenv("VINTAFS_DEBUG_OUTPUT") != nullptr) {
        std::fwrite(message.data(), 1, message.size(), stderr);
        std::fflush(stderr);
    }
    s.messages.push_back(std::move(message));
    // Keeps at most kKept messages: the 10001st drops the oldest and moves first on by one.
    if (s.messages.size() > kKept) {
        s.messages.pop_front();
        s.first++;
    }
}

}  // namespace

std::vector<std::string> DebuggerOutput() {
    auto& s = S();
    std::lock_guard guard(s.lock);
    return std::vector<std::string>(s.messages.begin(), s.messages.end());
}

void ClearDebuggerOutput() {
    auto& s = S();
    std::lock_guard guard(s.lock);
    // Moves first past the cleared messages, so marks taken earlier still count correctly.
    s.first += s.messages.size();
    s.messages.clear();
}

uint64_t DebuggerMark() {
    auto& s = S();
    std::lock_guard guard(s.lock);
    return s.first + s.messages.size();
}

std::string DebuggerOutputSince(uint64_t mark) {
    auto& s = S();
    std::lock_guard guard(s.lock);
    std::string text;
    // A mark older than the oldest kept message starts at the front. With first 5, three messages
    // and mark 6, messages 6 and 7 are joined with nothing between them.
    for (size_t i = mark > s.first ? mark - s.first : 0; i < s.messages.size(); i++) {
        text += s.messages[i];
    }
    return text;
}

void SetDebugFilter(ULONG componentId, ULONG level, bool enabled) {
    auto& s = S();
    std::lock_guard guard(s.lock);
    // Creates a zero entry for an unknown component, even when only disabling.
    ULONG& mask = s.components[componentId];
    mask = enabled ? mask | LevelMask(level) : mask & ~LevelMask(level);
}

void ShowAllDebugLevels(bool show) {
    auto& s = S();
    std::lock_guard guard(s.lock);
    s.everyComponent = show ? 0xFFFFFFFFu : kDefaultMask;
}

void ResetDebugFilter() {
    auto& s = S();
    std::lock_guard guard(s.lock);
    s.everyComponent = kDefaultMask;
    s.components.clear();
}

}  // namespace platform::debugger

extern "C" ULONG NTAPI vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list Arguments) {
    if (platform::debugger::Enabled(ComponentId, Level)) {
        // Filtered-out calls still return success.
        platform::debugger::Print(Format, Arguments);
    }
    return STATUS_SUCCESS;
}

extern "C" ULONG __cdecl DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    ULONG status = vDbgPrintEx(ComponentId, Level, Format, args);
    va_end(args);
    return status;
}

extern "C" ULONG __cdecl DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    // DbgPrint bypasses the component filter and always records.
    platform::debugger::Print(Format, args);
    va_end(args);
    return STATUS_SUCCESS;
}
