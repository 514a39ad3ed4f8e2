// Directory listings (FindFirstFileW, FindNextFileW, FindClose) and change notification
// (ReadDirectoryChangesW).
//
// A find handle is a record of the client: the directory's handle, the pattern's first listing
// done, and a buffer of entries in user memory that FindNextFileW walks and refills.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <unordered_set>

#include "client/src/internal.h"
#include "platform/process.h"

namespace vintafs::client {
namespace {

// Listing wildcards that follow the DOS rules (FsRtlIsNameInExpression).
constexpr char16_t kDosStar = u'<';
constexpr char16_t kDosQm = u'>';
constexpr char16_t kDosDot = u'"';

constexpr ULONG kListingBuffer = 16 * 1024;
constexpr ULONG kLargeListingBuffer = 64 * 1024;

struct Find {
    HANDLE Directory = nullptr;
    ULONG_PTR ProcessId = 0;
    UCHAR* Buffer = nullptr;  // user memory of the process
    ULONG BufferSize = 0;
    ULONG Valid = 0;          // bytes of entries in the buffer
    ULONG Next = 0;           // offset of the next entry to return
    bool HasNext = false;
    FILE_INFORMATION_CLASS Class = FileBothDirectoryInformation;
};

// The live find handles, so that a stale or foreign handle is refused rather than followed.
struct Finds {
    std::mutex Lock;
    std::unordered_set<Find*> Live;
};

Finds& F() {
    static Finds* finds = new Finds;
    return *finds;
}

Find* LiveFind(HANDLE handle) {
    auto* find = static_cast<Find*>(handle);
    std::lock_guard guard(F().Lock);
    return F().Live.count(find) != 0 ? find : nullptr;
}

ULONG_PTR CurrentProcessId() {
    return reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId());
}

void FreeFind(Find* find) {
    if (find->Directory != nullptr) {
        NtClose(find->Directory);
    }
    if (find->Buffer != nullptr && find->ProcessId == CurrentProcessId()) {
        platform::FreeUserMemory(find->Buffer);
    }
    delete find;
}

// The pattern as the file system matches it: "*.*" is everything, and '?', '.' and '*' get their
// DOS meanings where a program means them.
size_t TranslatePattern(std::u16string_view pattern, char16_t* out) {
    if (pattern == u"*.*") {
        out[0] = u'*';
        return 1;
    }
    for (size_t i = 0; i < pattern.size(); i++) {
        char16_t c = pattern[i];
        char16_t next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
        if (c == u'?') {
            c = kDosQm;
        } else if (c == u'.' && (next == u'?' || next == u'*')) {
            c = kDosDot;
        } else if (c == u'*' && next == u'.') {
            c = kDosStar;
        }
        out[i] = c;
    }
    return pattern.size();
}

FILETIME ToFileTime(LARGE_INTEGER time) {
    FILETIME result;
    result.dwLowDateTime = time.LowPart;
    result.dwHighDateTime = static_cast<DWORD>(time.HighPart);
    return result;
}

// The entry at `offset` of the find's buffer as WIN32_FIND_DATAW; false when the entry does not lie
// within the bytes the listing returned.
bool FillFindData(const Find& find, ULONG offset, WIN32_FIND_DATAW* data, ULONG* nextOffset) {
    // FILE_BOTH_DIR_INFORMATION begins as FILE_FULL_DIR_INFORMATION does.
    constexpr ULONG kFullFixed = offsetof(FILE_FULL_DIR_INFORMATION, FileName);
    constexpr ULONG kBothFixed = offsetof(FILE_BOTH_DIR_INFORMATION, FileName);
    ULONG fixed = find.Class == FileBothDirectoryInformation ? kBothFixed : kFullFixed;
    if (offset > find.Valid || find.Valid - offset < fixed || offset % 8 != 0) {
        return false;
    }
    const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFORMATION*>(find.Buffer + offset);
    const WCHAR* name = reinterpret_cast<const WCHAR*>(find.Buffer + offset + fixed);
    if (entry->FileNameLength > find.Valid - offset - fixed || entry->FileNameLength % 2 != 0) {
        return false;
    }
    *data = WIN32_FIND_DATAW{};
    data->dwFileAttributes = entry->FileAttributes;
    data->ftCreationTime = ToFileTime(entry->CreationTime);
    data->ftLastAccessTime = ToFileTime(entry->LastAccessTime);
    data->ftLastWriteTime = ToFileTime(entry->LastWriteTime);
    data->nFileSizeHigh = static_cast<DWORD>(entry->EndOfFile.HighPart);
    data->nFileSizeLow = entry->EndOfFile.LowPart;
    if (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        data->dwReserved0 = entry->EaSize;
    }
    // A name longer than the record holds is cut, as Windows cuts it.
    size_t nameLength = entry->FileNameLength / sizeof(WCHAR);
    if (nameLength > MAX_PATH - 1) {
        nameLength = MAX_PATH - 1;
    }
    std::memcpy(data->cFileName, name, nameLength * sizeof(WCHAR));
    if (find.Class == FileBothDirectoryInformation) {
        const auto* both = reinterpret_cast<const FILE_BOTH_DIR_INFORMATION*>(entry);
        size_t shortLength = static_cast<UCHAR>(both->ShortNameLength) / sizeof(WCHAR);
        if (shortLength > 12) {
            shortLength = 12;
        }
        std::memcpy(data->cAlternateFileName, both->ShortName, shortLength * sizeof(WCHAR));
    }
    *nextOffset = entry->NextEntryOffset == 0 ? 0 : offset + entry->NextEntryOffset;
    return true;
}

// Lists the next entries into the find's buffer (the pattern with the first listing).
NTSTATUS List(Find& find, PUNICODE_STRING pattern, bool restart) {
    CallBlock* call = CurrentCallBlock();
    HANDLE event = call != nullptr ? RequestEvent(call) : nullptr;
    if (event == nullptr) {
        return STATUS_NO_MEMORY;
    }
    call->Io = {};
    NTSTATUS status = NtQueryDirectoryFile(find.Directory, event, nullptr, nullptr, &call->Io, find.Buffer,
                                           find.BufferSize, find.Class, FALSE, pattern, restart ? TRUE : FALSE);
    status = WaitForRequest(event, status, &call->Io);
    find.Valid = 0;
    find.Next = 0;
    find.HasNext = false;
    if (NT_SUCCESS(status)) {
        find.Valid = static_cast<ULONG>(call->Io.Information < find.BufferSize ? call->Io.Information : find.BufferSize);
        find.HasNext = find.Valid != 0;
    }
    return status;
}

// Returns the find's next entry, listing more when its buffer is done.
NTSTATUS NextEntry(Find& find, WIN32_FIND_DATAW* data) {
    if (!find.HasNext) {
        NTSTATUS status = List(find, nullptr, false);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!find.HasNext) {
            return STATUS_NO_MORE_FILES;
        }
    }
    ULONG next = 0;
    if (!FillFindData(find, find.Next, data, &next)) {
        find.HasNext = false;
        return STATUS_INVALID_PARAMETER;
    }
    find.HasNext = next != 0;
    find.Next = next;
    return STATUS_SUCCESS;
}

}  // namespace
}  // namespace vintafs::client

using namespace vintafs::client;

extern "C" HANDLE WINAPI FindFirstFileExW(LPCWSTR lpFileName, FINDEX_INFO_LEVELS fInfoLevelId, LPVOID lpFindFileData,
                                          FINDEX_SEARCH_OPS fSearchOp, LPVOID lpSearchFilter,
                                          DWORD dwAdditionalFlags) {
    constexpr DWORD kFlags = FIND_FIRST_EX_CASE_SENSITIVE | FIND_FIRST_EX_LARGE_FETCH | FIND_FIRST_EX_ON_DISK_ENTRIES_ONLY;
    if ((fInfoLevelId != FindExInfoStandard && fInfoLevelId != FindExInfoBasic) ||
        (fSearchOp != FindExSearchNameMatch && fSearchOp != FindExSearchLimitToDirectories) ||
        lpSearchFilter != nullptr || (dwAdditionalFlags & ~kFlags) != 0 || lpFindFileData == nullptr) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    CallBlock* call = CurrentCallBlock();
    if (call == nullptr) {
        FailWithError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    ULONG attributes = (dwAdditionalFlags & FIND_FIRST_EX_CASE_SENSITIVE) ? 0 : OBJ_CASE_INSENSITIVE;
    NTSTATUS status = SetName(call, lpFileName, attributes);
    if (!NT_SUCCESS(status)) {
        FailWith(status);
        return INVALID_HANDLE_VALUE;
    }
    // The system name splits into the directory and the pattern, its last component.
    std::u16string_view name(reinterpret_cast<const char16_t*>(call->NameText), call->Name.Length / sizeof(WCHAR));
    size_t separator = name.rfind(u'\\');
    std::u16string_view pattern = name.substr(separator + 1);
    if (pattern.empty()) {
        FailWithError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // A root keeps its separator ("\??\X:\", "\??\Volume{...}\", a share's "\??\UNC\s\x\"): without
    // it the name is the volume itself, not its root directory. Any other directory is named
    // without it.
    size_t directoryLength = separator;
    std::u16string_view directory = name.substr(0, separator);
    const auto separators = std::count(directory.begin(), directory.end(), u'\\');
    bool uncShare = directory.starts_with(u"\\??\\UNC\\") && separators == 4;
    bool deviceRoot = directory.starts_with(u"\\??\\") && separators == 2 && directory != u"\\??\\UNC";
    if ((!directory.empty() && directory.back() == u':') || uncShare || deviceRoot || directory == u"\\??") {
        directoryLength++;
    }
    char16_t translated[MAX_PATH * 2];
    if (pattern.size() > std::size(translated)) {
        FailWithError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    size_t patternLength = TranslatePattern(pattern, translated);

    auto* find = new Find;
    find->ProcessId = CurrentProcessId();
    find->Class = fInfoLevelId == FindExInfoBasic ? FileFullDirectoryInformation : FileBothDirectoryInformation;
    find->BufferSize = (dwAdditionalFlags & FIND_FIRST_EX_LARGE_FETCH) ? kLargeListingBuffer : kListingBuffer;
    find->Buffer = static_cast<UCHAR*>(platform::AllocateUserMemory(find->BufferSize));
    call->Name.Length = static_cast<USHORT>(directoryLength * sizeof(WCHAR));
    call->Handle = nullptr;
    call->Io = {};
    status = NtOpenFile(&call->Handle, FILE_LIST_DIRECTORY | SYNCHRONIZE, &call->Attributes, &call->Io,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT);
    if (!NT_SUCCESS(status)) {
        FreeFind(find);
        // The directory is the path of the name asked for.
        FailWith(status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_OBJECT_PATH_NOT_FOUND : status);
        return INVALID_HANDLE_VALUE;
    }
    find->Directory = call->Handle;
    std::memcpy(call->NameText, translated, patternLength * sizeof(WCHAR));
    call->Name.Buffer = call->NameText;
    call->Name.Length = static_cast<USHORT>(patternLength * sizeof(WCHAR));
    call->Name.MaximumLength = call->Name.Length;
    status = List(*find, &call->Name, true);
    if (NT_SUCCESS(status) && !find->HasNext) {
        status = STATUS_NO_SUCH_FILE;
    }
    WIN32_FIND_DATAW data;
    if (NT_SUCCESS(status)) {
        status = NextEntry(*find, &data);
    }
    if (!NT_SUCCESS(status)) {
        FreeFind(find);
        // Nothing matches: the file asked for is not there.
        FailWith(status == STATUS_NO_MORE_FILES ? STATUS_NO_SUCH_FILE : status);
        return INVALID_HANDLE_VALUE;
    }
    if (fInfoLevelId == FindExInfoBasic) {
        data.cAlternateFileName[0] = 0;
    }
    *static_cast<LPWIN32_FIND_DATAW>(lpFindFileData) = data;
    {
        std::lock_guard guard(F().Lock);
        F().Live.insert(find);
    }
    return find;
}

extern "C" HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    return FindFirstFileExW(lpFileName, FindExInfoStandard, lpFindFileData, FindExSearchNameMatch, nullptr, 0);
}

extern "C" BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    Find* find = LiveFind(hFindFile);
    if (find == nullptr) {
        return FailWithError(ERROR_INVALID_HANDLE);
    }
    WIN32_FIND_DATAW data;
    NTSTATUS status = NextEntry(*find, &data);
    if (!NT_SUCCESS(status)) {
        return FailWith(status == STATUS_NO_SUCH_FILE ? STATUS_NO_MORE_FILES : status);
    }
    *lpFindFileData = data;
    return TRUE;
}

extern "C" BOOL WINAPI FindClose(HANDLE hFindFile) {
    auto* find = static_cast<Find*>(hFindFile);
    {
        std::lock_guard guard(F().Lock);
        if (F().Live.erase(find) == 0) {
            return FailWithError(ERROR_INVALID_HANDLE);
        }
    }
    FreeFind(find);
    return TRUE;
}

extern "C" BOOL WINAPI ReadDirectoryChangesW(HANDLE hDirectory, LPVOID lpBuffer, DWORD nBufferLength,
                                             BOOL bWatchSubtree, DWORD dwNotifyFilter, LPDWORD lpBytesReturned,
                                             LPOVERLAPPED lpOverlapped,
                                             LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (lpCompletionRoutine != nullptr) {
        // Completion routines would run as APCs, which the platform does not deliver.
        return FailWithError(ERROR_NOT_SUPPORTED);
    }
    BOOLEAN tree = bWatchSubtree ? TRUE : FALSE;
    if (lpOverlapped != nullptr) {
        // Once the watch is queued the call has done its part (TRUE); the changes come through the
        // OVERLAPPED, its event and GetOverlappedResult.
        Transfer transfer{nullptr, 0, lpBuffer, nBufferLength};
        BOOL queued = RunOverlapped(lpOverlapped, transfer, nullptr, [&](const Placed& where, HANDLE event) {
            return NtNotifyChangeDirectoryFile(hDirectory, event, nullptr, nullptr, where.Io, where.Out, nBufferLength,
                                               dwNotifyFilter, tree);
        });
        if (!queued && GetLastError() == ERROR_IO_PENDING) {
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        return queued;
    }
    CallBlock* call = CurrentCallBlock();
    if (call == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    Bounce bounce;
    bool bounced = !IsUserBuffer(lpBuffer, nBufferLength, true);
    void* placed = bounced ? bounce.Get(nBufferLength) : lpBuffer;
    HANDLE event = RequestEvent(call);
    if ((bounced && placed == nullptr) || event == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    call->Io = {};
    NTSTATUS status = NtNotifyChangeDirectoryFile(hDirectory, event, nullptr, nullptr, &call->Io, placed,
                                                  nBufferLength, dwNotifyFilter, tree);
    status = WaitForRequest(event, status, &call->Io);
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    ULONG_PTR returned = call->Io.Information < nBufferLength ? call->Io.Information : nBufferLength;
    if (bounced) {
        std::memcpy(lpBuffer, placed, returned);
    }
    if (lpBytesReturned != nullptr) {
        *lpBytesReturned = static_cast<DWORD>(returned);
    }
    if (status == STATUS_NOTIFY_ENUM_DIR) {
        // Changes were lost: nothing is returned, and the program learns it should list again.
        SetLastError(ERROR_NOTIFY_ENUM_DIR);
    }
    return TRUE;
}
