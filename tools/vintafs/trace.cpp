// Counting and printing the calls that reach the service.

#include "tools/vintafs/trace.h"

#include <mutex>

namespace vintafs::cli {
namespace {

// Indexed by the numeric value of a Call, so the names must stay in the same order as the enum in
// trace.h. For example, Call::Read is the fifth value and maps to "read".
constexpr std::array<const char*, static_cast<size_t>(Call::Count)> kCallNames = {
    "open", "query information", "cleanup", "close", "read", "write", "flush", "set basic information",
    "set size", "rename", "link", "delete check", "list directory", "volume information", "security", "lock",
    "other information"};

// One mutex for the whole process, shared by every TracingFileSystem. Lines written by concurrent
// service threads, or by two tracers on the same log, therefore never interleave. The
// function-local static is built on first use, and that construction is thread-safe.
std::mutex& LogLock() {
    static std::mutex lock;
    return lock;
}

// Always eight uppercase hex digits after "0x", so every status has the same width in the log. The
// 16-byte buffer holds those 10 characters and the terminator.
std::string Hex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

}  // namespace

// No range check: `call` must be below Call::Count, or this reads past the table.
const char* CallName(Call call) {
    return kCallNames[static_cast<size_t>(call)];
}

// Walks UTF-16 code units and combines a high surrogate (D800–DBFF) with an immediately following
// low surrogate (DC00–DFFF). For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600, and both units are consumed.
std::string Utf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        vintafs::AppendUtf8(out, c);
    }
    return out;
}

// The lead byte fixes the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
// 11110xxx is 4. A malformed sequence consumes only its lead byte and yields U+FFFD, so decoding
// picks up again at the very next byte.
std::u16string Utf16(std::string_view text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        // U+FFFD stays the result for stray continuation bytes (80–BF) and for F8–FF, which match
        // no lead pattern. Their length stays 1.
        uint32_t c = 0xFFFD;
        size_t length = 1;
        if (byte < 0x80) {
            c = byte;
        } else if ((byte & 0xE0) == 0xC0) {
            length = 2;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
        }
        if (length > 1) {
            // The mask keeps the lead byte's payload bits: 0x1F for length 2, 0x0F for 3 and 0x07
            // for 4.
            uint32_t value = byte & (0x7F >> length);
            // A sequence that would run past the end of the input is invalid before any
            // continuation byte is read.
            bool valid = i + length <= text.size();
            for (size_t k = 1; valid && k < length; ++k) {
                auto next = static_cast<unsigned char>(text[i + k]);
                valid = (next & 0xC0) == 0x80;
                value = (value << 6) | (next & 0x3F);
            }
            // kSmallest is indexed by length and rejects overlong forms. For example, C0 80
            // decodes to 0, which is below 0x80, so it becomes U+FFFD. Values above 0x10FFFF and
            // surrogate code points are rejected as well.
            static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
            if (valid && value >= kSmallest[length] && value <= 0x10FFFF && !(value >= 0xD800 && value < 0xE000)) {
                c = value;
            } else {
                // Only the lead byte is skipped, so the bytes after it are examined again as
                // possible leads.
                length = 1;
            }
        }
        // Code points above the BMP become a surrogate pair. For 0x1F600, 0x1F600 − 0x10000 =
        // 0xF600; 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 & 0x3FF = 0x200 gives DE00.
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += length;
    }
    return out;
}

// Both `inner` and `log` are only referred to, not owned. They must outlive this object.
TracingFileSystem::TracingFileSystem(FileSystem& inner, std::FILE* log) : inner_(inner), log_(log) {}

// Each counter is loaded on its own, so the snapshot is not taken as a whole. A call that is
// running concurrently may show in Calls before its bytes show in BytesRead or BytesWritten.
CallCounts TracingFileSystem::Counts() const {
    CallCounts counts;
    for (size_t i = 0; i < counts.Calls.size(); ++i) {
        counts.Calls[i] = calls_[i].load();
        counts.Failures[i] = failures_[i].load();
    }
    counts.BytesRead = bytesRead_.load();
    counts.BytesWritten = bytesWritten_.load();
    return counts;
}

// Counts the call and, when the status is not a success, the failure. Then it prints one line and
// returns `status` unchanged, so each wrapper can return Note's result as the inner answer. A line
// looks like "[service] #7 pid 1234 read \a.txt at 0, 512 bytes -> 0x00000000". An empty detail
// adds no extra space.
NTSTATUS TracingFileSystem::Note(Call call, const Request& request, std::u16string_view path,
                                 const std::string& detail, NTSTATUS status) {
    calls_[static_cast<size_t>(call)]++;
    if (!NT_SUCCESS(status)) {
        failures_[static_cast<size_t>(call)]++;
    }
    if (log_ != nullptr) {
        std::lock_guard guard(LogLock());
        std::fprintf(log_, "[service] #%u pid %u %s %s%s%s -> %s\n", request.SerialNumber, request.ProcessId,
                     CallName(call), Utf8(path).c_str(), detail.empty() ? "" : " ", detail.c_str(),
                     Hex(status).c_str());
        // Flushed after every line, so the log is up to date while the volume is still being
        // served.
        std::fflush(log_);
    }
    return status;
}

// The inner call runs as an argument, before Note, so the logged status is the inner file system's
// answer. Access and share masks print in hex, and the disposition prints in decimal.
NTSTATUS TracingFileSystem::Open(const OpenRequest& request, OpenResult& result) {
    char detail[96];
    std::snprintf(detail, sizeof(detail), "access 0x%X share 0x%X disposition %u", request.DesiredAccess,
                  request.ShareAccess, static_cast<unsigned>(request.CreateDisposition));
    return Note(Call::Open, request, request.Path, detail, inner_.Open(request, result));
}

NTSTATUS TracingFileSystem::GetFileInformation(const FileRequest& request, FileContext& file, FileInfo& info) {
    return Note(Call::Info, request, request.Path, {}, inner_.GetFileInformation(request, file, info));
}

// Cleanup returns nothing, so it is always counted and logged as STATUS_SUCCESS, after the inner
// call has run.
void TracingFileSystem::Cleanup(const CleanupRequest& request, FileContext& file) {
    inner_.Cleanup(request, file);
    Note(Call::Cleanup, request, request.Path, request.Delete ? "(delete)" : "", STATUS_SUCCESS);
}

// Close is counted but never printed and never counted as a failure.
void TracingFileSystem::Close(FileContext& file) {
    inner_.Close(file);
    calls_[static_cast<size_t>(Call::Close)]++;
}

// Only successful reads add to the byte total. The logged count is 0 on failure, because bytesRead
// is not relied on then.
NTSTATUS TracingFileSystem::Read(const ReadRequest& request, FileContext& file, std::span<uint8_t> buffer,
                                 uint32_t& bytesRead) {
    NTSTATUS status = inner_.Read(request, file, buffer, bytesRead);
    if (NT_SUCCESS(status)) {
        bytesRead_ += bytesRead;
    }
    return Note(Call::Read, request, request.Path,
                "at " + std::to_string(request.Offset) + ", " + std::to_string(NT_SUCCESS(status) ? bytesRead : 0) +
                    " bytes",
                status);
}

// The byte total grows only on success, but the log line always shows the requested size and
// result.BytesWritten.
NTSTATUS TracingFileSystem::Write(const WriteRequest& request, FileContext& file, std::span<const uint8_t> data,
                                  WriteResult& result) {
    NTSTATUS status = inner_.Write(request, file, data, result);
    if (NT_SUCCESS(status)) {
        bytesWritten_ += result.BytesWritten;
    }
    return Note(Call::Write, request, request.Path,
                std::to_string(data.size()) + " bytes, " + std::to_string(result.BytesWritten) + " written", status);
}

NTSTATUS TracingFileSystem::Flush(const FileRequest& request, FileContext& file) {
    return Note(Call::Flush, request, request.Path, {}, inner_.Flush(request, file));
}

NTSTATUS TracingFileSystem::SetBasicInformation(const FileRequest& request, FileContext& file, const BasicInfo& info) {
    return Note(Call::SetBasic, request, request.Path, {}, inner_.SetBasicInformation(request, file, info));
}

// SetEndOfFile and SetAllocationSize share the SetSize counter, and the detail text tells them
// apart.
NTSTATUS TracingFileSystem::SetEndOfFile(const FileRequest& request, FileContext& file, uint64_t size) {
    return Note(Call::SetSize, request, request.Path, "end of file " + std::to_string(size),
                inner_.SetEndOfFile(request, file, size));
}

NTSTATUS TracingFileSystem::SetAllocationSize(const FileRequest& request, FileContext& file, uint64_t size) {
    return Note(Call::SetSize, request, request.Path, "allocation " + std::to_string(size),
                inner_.SetAllocationSize(request, file, size));
}

// For example, the detail reads "to \b.txt (replace)" when ReplaceIfExists is set.
NTSTATUS TracingFileSystem::Rename(const RenameRequest& request, FileContext& file) {
    return Note(Call::Rename, request, request.Path,
                "to " + Utf8(request.NewPath) + (request.ReplaceIfExists ? " (replace)" : ""),
                inner_.Rename(request, file));
}

NTSTATUS TracingFileSystem::Link(const RenameRequest& request, FileContext& file) {
    return Note(Call::Link, request, request.Path, "as " + Utf8(request.NewPath), inner_.Link(request, file));
}

NTSTATUS TracingFileSystem::CanDelete(const FileRequest& request, FileContext& file) {
    return Note(Call::Delete, request, request.Path, {}, inner_.CanDelete(request, file));
}

NTSTATUS TracingFileSystem::ListDirectory(const DirectoryRequest& request, FileContext& directory,
                                          DirectoryFiller& filler) {
    return Note(Call::List, request, request.Path, {}, inner_.ListDirectory(request, directory, filler));
}

// The volume request carries no path, so the log shows the root "\".
NTSTATUS TracingFileSystem::GetVolumeInformation(const Request& request, VolumeInfo& info) {
    return Note(Call::Volume, request, u"\\", {}, inner_.GetVolumeInformation(request, info));
}

NTSTATUS TracingFileSystem::GetSecurity(const SecurityRequest& request, FileContext& file,
                                        std::vector<uint8_t>& descriptor) {
    // GetSecurity and SetSecurity share the Security counter and differ only by "query" or "set".
    return Note(Call::Security, request, request.Path, "query", inner_.GetSecurity(request, file, descriptor));
}

NTSTATUS TracingFileSystem::SetSecurity(const SecurityRequest& request, FileContext& file,
                                        std::span<const uint8_t> descriptor) {
    return Note(Call::Security, request, request.Path, "set", inner_.SetSecurity(request, file, descriptor));
}

NTSTATUS TracingFileSystem::Lock(const LockRequest& request, FileContext& file) {
    return Note(Call::Lock, request, request.Path, {}, inner_.Lock(request, file));
}

NTSTATUS TracingFileSystem::QueryOtherInformation(const FileRequest& request, FileContext& file,
                                                  uint32_t informationClass, std::span<uint8_t> buffer,
                                                  uint32_t& length) {
    // Both other-information calls share the Other counter, and the detail gives the direction and
    // the class number.
    return Note(Call::Other, request, request.Path, "query class " + std::to_string(informationClass),
                inner_.QueryOtherInformation(request, file, informationClass, buffer, length));
}

NTSTATUS TracingFileSystem::SetOtherInformation(const FileRequest& request, FileContext& file,
                                                uint32_t informationClass, std::span<const uint8_t> data) {
    return Note(Call::Other, request, request.Path, "set class " + std::to_string(informationClass),
                inner_.SetOtherInformation(request, file, informationClass, data));
}

}  // namespace vintafs::cli
