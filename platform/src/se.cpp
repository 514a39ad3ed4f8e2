// The security reference monitor: access tokens as objects, the primary tokens of processes and
// the impersonation tokens of threads, subject contexts, token queries, and SeAssignSecurity.
//
// A token is an object of SeTokenObjectType whose body holds its record. Every process gets a
// primary token when it is created; a thread acts with it unless it impersonates. Token contents
// never change once made, so the token lock that SeLockSubjectContext takes only orders readers.

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "iop.h"
#include "nt/user.h"
#include "sep.h"
#include "platform/fault.h"
#include "platform/verifier.h"

namespace platform::se {
namespace {

using ki::Hex;

// Runs when the object manager destroys a token object: the Token was built by placement new in
// the object body, so only its destructor is run here and the body's memory is left to the object
// manager.
void DeleteToken(PVOID object) {
    static_cast<Token*>(object)->~Token();
}

// Maps the generic read, write, execute and all bits to the token-specific access rights, in the
// order GENERIC_MAPPING declares them.
const GENERIC_MAPPING kTokenMapping = {TOKEN_READ, TOKEN_WRITE, TOKEN_EXECUTE, TOKEN_ALL_ACCESS};

std::atomic<ULONG> gNextLuid{0x1000};

// Guards the impersonation fields of every thread record and the registries below.
std::mutex& Lock() {
    // Allocated on first call and never destroyed, so calls made during static destruction still
    // find a live mutex.
    static auto* lock = new std::mutex;
    return *lock;
}

// Both maps store a serial from verifier::NextSerial, so a leak check can report only the entries
// added after a given point.
struct Registry {
    std::map<PSECURITY_SUBJECT_CONTEXT, uint64_t> captured;  // context -> serial of its capture
    std::map<ki::Thread*, uint64_t> impersonating;           // thread -> serial of its impersonation
};

// Declared ahead so that R() can register these functions with the verifier the first time it
// runs.
void CheckLeakedSecurity(uint64_t since);
void CheckFreedContexts(const void* begin, size_t size, std::string_view what);

// Registries; the verifier hooks are registered on first use. Caller holds Lock().
Registry& R() {
    static auto* registry = [] {
        verifier::RegisterLeakCheck(CheckLeakedSecurity);
        verifier::RegisterFreedRangeCheck(CheckFreedContexts);
        return new Registry;
    }();
    return *registry;
}

// Builds the report strings under Lock() and sends them to the verifier only after releasing it.
// Captured subject contexts and impersonating threads with a serial newer than `since` are
// reported, and the entries stay in the registry.
void CheckLeakedSecurity(uint64_t since) {
    std::vector<std::string> reports;
    {
        std::lock_guard guard(Lock());
        for (auto& [context, serial] : R().captured) {
            if (serial > since) {
                reports.push_back("subject context at " + Hex(context) +
                                  " was captured and never passed to SeReleaseSubjectContext");
            }
        }
        for (auto& [thread, serial] : R().impersonating) {
            if (serial > since) {
                reports.push_back(ki::Describe(thread) + " still impersonates a client (no PsRevertToSelf)");
            }
        }
    }
    for (auto& report : reports) {
        // The report kind is chosen by the text's prefix: context reports start with "subject",
        // and every other report is an impersonation report.
        verifier::Report(0, report.find("subject") == 0 ? "subject-context-not-released" : "impersonation-left",
                         report);
    }
}

// Called when a memory range is freed. Each captured context whose address lies in [begin, begin +
// size) is reported, then erased so that a later leak check does not report the same context
// again.
void CheckFreedContexts(const void* begin, size_t size, std::string_view what) {
    std::vector<std::string> reports;
    {
        std::lock_guard guard(Lock());
        auto& captured = R().captured;
        auto* first = static_cast<const char*>(begin);
        for (auto it = captured.begin(); it != captured.end();) {
            auto* at = reinterpret_cast<const char*>(it->first);
            if (at >= first && at < first + size) {
                reports.push_back("freeing " + std::string(what) + " with a captured subject context at " +
                                  Hex(it->first) + " that was never released");
                it = captured.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& report : reports) {
        verifier::Report(0, "subject-context-not-released", report);
    }
}

// A string that does not parse as a SID is reported, and the token gets S-1-0-0 in its place, so
// token creation continues instead of failing.
Bytes Parse(const std::string& text, const char* what) {
    Bytes sid = security::Sid(text);
    if (sid.empty()) {
        verifier::Report(0, "token-options", std::string("the token's ") + what + " \"" + text + "\" is not a SID");
        sid = security::Sid("S-1-0-0");
    }
    return sid;
}

// Compares the SIDs byte for byte; the same SID written in two different binary forms would
// compare unequal.
bool SameSid(const Bytes& a, const Bytes& b) {
    return a == b;
}

// Drops the impersonation of `thread`. Caller holds Lock(); returns the token to dereference.
PVOID StopImpersonating(ki::Thread* thread) {
    // Only clears the thread's fields and its registry entry. The reference is returned to the
    // caller, so the dereference, which may destroy the token, runs after Lock() is released.
    PVOID token = thread->ImpersonationToken;
    thread->ImpersonationToken = nullptr;
    thread->ImpersonationLevel = SecurityAnonymous;
    thread->CopyOnOpen = false;
    thread->EffectiveOnly = false;
    R().impersonating.erase(thread);
    return token;
}

}  // namespace

const GENERIC_MAPPING* MappingOf(POBJECT_TYPE type) {
    return type->Mapping;
}

// A token handle is the object body itself, and the body holds the Token that CreateToken built
// there.
Token* TokenOf(PACCESS_TOKEN token) {
    return static_cast<Token*>(token);
}

// Counts a privilege only when it is present and has SE_PRIVILEGE_ENABLED set. Privileges granted
// with attributes of 0, as CreateToken does for administrators, do not count until they are
// enabled.
bool HasPrivilege(Token* token, ULONG privilege) {
    for (const auto& entry : token->Privileges) {
        if (entry.Luid.LowPart == privilege && entry.Luid.HighPart == 0 && (entry.Attributes & SE_PRIVILEGE_ENABLED)) {
            return true;
        }
    }
    return false;
}

// Picks the thread's impersonation token, or else its process's primary token. The reference is
// taken under Lock(), so a concurrent revert cannot drop the token between the read and the
// reference.
PACCESS_TOKEN ReferenceEffectiveToken(ki::Thread* thread) {
    std::lock_guard guard(Lock());
    PVOID token = thread->ImpersonationToken != nullptr ? thread->ImpersonationToken : thread->Owner->PrimaryToken;
    ObfReferenceObject(token);
    return token;
}

// Also used by PsRevertToSelf. A thread that is not impersonating gets a null token back and
// nothing is dereferenced.
void ThreadEnded(ki::Thread* thread) {
    PVOID token;
    {
        std::lock_guard guard(Lock());
        token = StopImpersonating(thread);
    }
    if (token != nullptr) {
        ObfDereferenceObject(token);
    }
}

// Probes both output buffers of a user-mode query. A fault in either probe is turned into the
// exception code as an NTSTATUS instead of propagating.
NTSTATUS ProbeQueryOutput(PVOID buffer, ULONG length, PULONG returnLength) {
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        ProbeForWrite(buffer, length, alignof(ULONG));
        ProbeForWrite(returnLength, sizeof(ULONG), alignof(ULONG));
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    return status;
}

}  // namespace platform::se

namespace {
// The Token object type: its name, a null second field, DeleteToken as the delete routine, and
// kTokenMapping as its generic mapping.
_OBJECT_TYPE gTokenType{"Token", nullptr, platform::se::DeleteToken, &platform::se::kTokenMapping};
POBJECT_TYPE gTokenTypePointer = &gTokenType;
}  // namespace

// Exported as a pointer to a pointer, so that callers such as QueryTokenByHandle pass
// *SeTokenObjectType to ObReferenceObjectByHandle.
POBJECT_TYPE* SeTokenObjectType = &gTokenTypePointer;

namespace platform::se {

PACCESS_TOKEN CreateToken(const security::TokenOptions& options, TOKEN_TYPE type) {
    // The Token is constructed in place inside the new object's body, which is why DeleteToken
    // only runs the destructor.
    auto* token = new (ki::CreateObject(&gTokenType, sizeof(Token))) Token;
    token->Type = type;
    // Impersonation tokens start at SecurityImpersonation. PsImpersonateClient later clamps a
    // thread's requested level to this value.
    token->Level = type == TokenImpersonation ? SecurityImpersonation : SecurityAnonymous;
    token->Id.LowPart = gNextLuid.fetch_add(1);
    token->User = Parse(options.User, "user");
    const Bytes system = security::Sid("S-1-5-18");
    const Bytes administrators = security::Sid("S-1-5-32-544");
    const bool localSystem = SameSid(token->User, system);
    // A binary SID is 8 header bytes plus 4 bytes per subauthority, so 28 bytes means five
    // subauthorities. Byte 7 is the low byte of authority 5, and byte 8 is the first subauthority,
    // 21. Offset 24 is the last subauthority, the rid.
    if (!options.PrimaryGroup.empty()) {
        token->PrimaryGroup = Parse(options.PrimaryGroup, "primary group");
    } else if (token->User.size() == 28 && token->User[7] == 5 && token->User[8] == 21) {
        // S-1-5-21-a-b-c-rid: the domain's users group, rid 513.
        token->PrimaryGroup = token->User;
        ULONG users = 513;
        std::memcpy(token->PrimaryGroup.data() + 24, &users, sizeof(users));
    } else {
        token->PrimaryGroup = token->User;
    }
    constexpr ULONG kEnabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    // Example: user S-1-5-21-1-2-3-1001 with Administrator set gets the groups ...-513,
    // administrators, WD, BU and AU, in that order.
    if (!SameSid(token->PrimaryGroup, token->User)) {
        token->Groups.push_back({token->PrimaryGroup, kEnabled});
    }
    // Only these groups carry SE_GROUP_OWNER, which lets MayOwn accept administrators as an
    // explicit owner.
    if (localSystem || options.Administrator) {
        token->Groups.push_back({administrators, kEnabled | SE_GROUP_OWNER});
    }
    token->Groups.push_back({security::Sid("WD"), kEnabled});
    if (!localSystem) {
        token->Groups.push_back({security::Sid("BU"), kEnabled});
    }
    token->Groups.push_back({security::Sid("AU"), kEnabled});
    for (const auto& group : options.Groups) {
        token->Groups.push_back({Parse(group, "group"), kEnabled});
    }
    token->DefaultOwner = (localSystem || options.Administrator) ? administrators : token->User;
    if (localSystem) {
        token->DefaultDacl = BuildAcl({{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, system},
                                       {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_READ | GENERIC_EXECUTE | READ_CONTROL,
                                        administrators}});
    } else {
        token->DefaultDacl = BuildAcl(
            {{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, token->User}, {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, system}});
    }
    // Adds a privilege, or ORs the attributes into an entry that is already present. For example,
    // a privilege from options.Privileges that an administrator already holds disabled becomes
    // enabled, but not enabled by default.
    auto grant = [&](ULONG privilege, ULONG attributes) {
        for (auto& entry : token->Privileges) {
            if (entry.Luid.LowPart == privilege) {
                entry.Attributes |= attributes;
                return;
            }
        }
        token->Privileges.push_back(LUID_AND_ATTRIBUTES{LUID{privilege, 0}, attributes});
    };
    constexpr ULONG kOn = SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT;
    grant(SE_CHANGE_NOTIFY_PRIVILEGE, kOn);
    if (localSystem) {
        for (ULONG privilege : {SE_TCB_PRIVILEGE, SE_SECURITY_PRIVILEGE, SE_TAKE_OWNERSHIP_PRIVILEGE,
                                SE_BACKUP_PRIVILEGE, SE_RESTORE_PRIVILEGE, SE_IMPERSONATE_PRIVILEGE}) {
            grant(privilege, kOn);
        }
    } else if (options.Administrator) {
        for (ULONG privilege : {SE_SECURITY_PRIVILEGE, SE_TAKE_OWNERSHIP_PRIVILEGE, SE_BACKUP_PRIVILEGE,
                                SE_RESTORE_PRIVILEGE, SE_IMPERSONATE_PRIVILEGE}) {
            // Administrators receive these privileges present but disabled (attributes 0), so
            // HasPrivilege ignores them unless options.Privileges enables them.
            grant(privilege, 0);
        }
    }
    for (ULONG privilege : options.Privileges) {
        grant(privilege, SE_PRIVILEGE_ENABLED);
    }
    return token;
}

}  // namespace platform::se

namespace platform::security {

// Sets only the user. CreateToken then matches S-1-5-18 and gives the token the system groups,
// DACL and enabled privileges.
TokenOptions LocalSystem() {
    TokenOptions options;
    options.User = "S-1-5-18";
    return options;
}

PACCESS_TOKEN CreateToken(const TokenOptions& options, TOKEN_TYPE type) {
    return se::CreateToken(options, type);
}

// Returns the text form of the token's user SID, read without taking the token lock.
std::string TokenUser(PACCESS_TOKEN token) {
    return se::SidText(se::TokenOf(token)->User.data());
}

}  // namespace platform::security

// ---------------------------------------------------------------------------------------------
// Token information

using namespace platform::se;
using platform::ki::CurrentThread;

namespace {

// Lays out a token information class at `buffer` (pointers inside it refer to `buffer`), or only
// computes its length when the buffer is too small.
NTSTATUS QueryToken(Token* token, TOKEN_INFORMATION_CLASS cls, UCHAR* buffer, ULONG length, ULONG* needed) {
    // The answer is built here first and copied out only when it fits. SIDs and ACLs are appended
    // after the fixed header, each padded to a multiple of 4 bytes.
    Bytes out;
    // Pointers can only be written once the destination address is known. Each fixup records the
    // pointer slot and the offset of its target, and both are resolved to buffer + offset at the
    // end.
    std::vector<std::pair<size_t, size_t>> fixups;  // (where a pointer goes, offset it points to)
    auto append = [&](const Bytes& part) {
        size_t at = out.size();
        out.insert(out.end(), part.begin(), part.end());
        out.resize((out.size() + 3) & ~size_t(3), 0);
        return at;
    };
    auto put32 = [&](size_t at, ULONG value) { std::memcpy(out.data() + at, &value, sizeof(value)); };
    // The token lock is held in shared mode until the function returns, so the copied fields are
    // read together.
    std::shared_lock guard(token->Lock);
    switch (cls) {
        case TokenUser:
            out.resize(sizeof(TOKEN_USER), 0);
            fixups.push_back({offsetof(TOKEN_USER, User.Sid), append(token->User)});
            break;
        case TokenOwner:
        case TokenPrimaryGroup:
            // TOKEN_OWNER and TOKEN_PRIMARY_GROUP each hold a single PSID at offset 0, followed
            // here by the SID it points to.
            out.resize(sizeof(PSID), 0);
            fixups.push_back({0, append(cls == TokenOwner ? token->DefaultOwner : token->PrimaryGroup)});
            break;
        case TokenGroups: {
            // On 64-bit the entries start at 8, after the count and its padding, and each entry
            // takes 16 bytes. With 3 groups the SIDs begin at offset 56.
            size_t entries = offsetof(TOKEN_GROUPS, Groups);
            out.resize(entries + token->Groups.size() * sizeof(SID_AND_ATTRIBUTES), 0);
            put32(0, ULONG(token->Groups.size()));
            for (size_t i = 0; i < token->Groups.size(); i++) {
                size_t entry = entries + i * sizeof(SID_AND_ATTRIBUTES);
                put32(entry + offsetof(SID_AND_ATTRIBUTES, Attributes), token->Groups[i].Attributes);
                fixups.push_back({entry, append(token->Groups[i].Sid)});
            }
            break;
        }
        case TokenPrivileges:
            out.resize(offsetof(TOKEN_PRIVILEGES, Privileges) + token->Privileges.size() * sizeof(LUID_AND_ATTRIBUTES));
            put32(0, ULONG(token->Privileges.size()));
            if (!token->Privileges.empty()) {
                std::memcpy(out.data() + offsetof(TOKEN_PRIVILEGES, Privileges), token->Privileges.data(),
                            token->Privileges.size() * sizeof(LUID_AND_ATTRIBUTES));
            }
            break;
        case TokenDefaultDacl:
            out.resize(sizeof(TOKEN_DEFAULT_DACL), 0);
            // An empty default DACL leaves the pointer null, and no ACL is appended.
            if (!token->DefaultDacl.empty()) {
                fixups.push_back({0, append(token->DefaultDacl)});
            }
            break;
        case TokenType:
            out.resize(sizeof(TOKEN_TYPE));
            put32(0, ULONG(token->Type));
            break;
        case TokenImpersonationLevel:
            // Only impersonation tokens answer this class; a primary token gets
            // STATUS_INVALID_INFO_CLASS.
            if (token->Type != TokenImpersonation) {
                return STATUS_INVALID_INFO_CLASS;
            }
            out.resize(sizeof(SECURITY_IMPERSONATION_LEVEL));
            put32(0, ULONG(token->Level));
            break;
        default:
            return STATUS_INVALID_INFO_CLASS;
    }
    *needed = ULONG(out.size());
    if (length < out.size()) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    for (auto [where, target] : fixups) {
        PVOID pointer = buffer + target;
        std::memcpy(out.data() + where, &pointer, sizeof(pointer));
    }
    std::memcpy(buffer, out.data(), out.size());
    return STATUS_SUCCESS;
}

// Requires a handle granting TOKEN_QUERY. The return length is written on success and on
// STATUS_BUFFER_TOO_SMALL, and left alone on every other status.
NTSTATUS QueryTokenByHandle(HANDLE handle, TOKEN_INFORMATION_CLASS cls, PVOID information, ULONG length,
                            PULONG returnLength, KPROCESSOR_MODE mode) {
    PVOID object = nullptr;
    OBJECT_HANDLE_INFORMATION handleInfo{};
    NTSTATUS status = ObReferenceObjectByHandle(handle, 0, *SeTokenObjectType, mode, &object, &handleInfo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((handleInfo.GrantedAccess & TOKEN_QUERY) == 0) {
        ObfDereferenceObject(object);
        return STATUS_ACCESS_DENIED;
    }
    ULONG needed = 0;
    status = QueryToken(TokenOf(object), cls, static_cast<UCHAR*>(information), length, &needed);
    ObfDereferenceObject(object);
    if (status == STATUS_SUCCESS || status == STATUS_BUFFER_TOO_SMALL) {
        *returnLength = needed;
    }
    return status;
}

platform::ki::Process* ProcessOf(PEPROCESS process) {
    return static_cast<platform::ki::Process*>(process->Pcb.PlatformProcess);
}

}  // namespace

// Kernel-mode entry: the handle is resolved as KernelMode, and the buffers are not probed.
extern "C" NTSTATUS NTAPI ZwQueryInformationToken(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                                  PVOID TokenInformation, ULONG TokenInformationLength,
                                                  PULONG ReturnLength) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryInformationToken");
    return QueryTokenByHandle(TokenHandle, TokenInformationClass, TokenInformation, TokenInformationLength,
                              ReturnLength, KernelMode);
}

extern "C" NTSTATUS NTAPI NtQueryInformationToken(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                                  PVOID TokenInformation, ULONG TokenInformationLength,
                                                  PULONG ReturnLength) {
    // User-mode entry: the output buffers are probed before the handle is resolved as UserMode.
    NTSTATUS status = platform::se::ProbeQueryOutput(TokenInformation, TokenInformationLength, ReturnLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return QueryTokenByHandle(TokenHandle, TokenInformationClass, TokenInformation, TokenInformationLength,
                              ReturnLength, UserMode);
}

extern "C" NTSTATUS NTAPI SeQueryInformationToken(PACCESS_TOKEN Token, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                                  PVOID* TokenInformation) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "SeQueryInformationToken");
    *TokenInformation = nullptr;
    ULONG needed = 0;
    // The first pass sizes the answer with a null, zero-length buffer. Every supported class
    // produces a nonzero length, so success only arrives as STATUS_BUFFER_TOO_SMALL, and any other
    // status returns early.
    NTSTATUS status = QueryToken(TokenOf(Token), TokenInformationClass, nullptr, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL) {
        return status;
    }
    // The caller receives this paged buffer through TokenInformation.
    auto* buffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_PAGED, needed, 'iTeS'));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = QueryToken(TokenOf(Token), TokenInformationClass, buffer, needed, &needed);
    *TokenInformation = buffer;
    return status;
}

extern "C" BOOLEAN NTAPI SeTokenIsAdmin(PACCESS_TOKEN Token) {
    // Looks for the administrators alias SID among the token's groups, counting it only when
    // SE_GROUP_ENABLED is set.
    Bytes administrators = platform::security::Sid("BA");
    for (const auto& group : TokenOf(Token)->Groups) {
        if (group.Sid == administrators && (group.Attributes & SE_GROUP_ENABLED)) {
            return TRUE;
        }
    }
    return FALSE;
}

extern "C" TOKEN_TYPE NTAPI SeTokenType(PACCESS_TOKEN Token) {
    return TokenOf(Token)->Type;
}

// ---------------------------------------------------------------------------------------------
// Primary and impersonation tokens

extern "C" PACCESS_TOKEN NTAPI PsReferencePrimaryToken(PEPROCESS Process) {
    // Each reference returned here must be balanced by PsDereferencePrimaryToken.
    PVOID token = ProcessOf(Process)->PrimaryToken;
    ObfReferenceObject(token);
    return token;
}

extern "C" VOID NTAPI PsDereferencePrimaryToken(PACCESS_TOKEN PrimaryToken) {
    ObfDereferenceObject(PrimaryToken);
}

// Returns null when the thread is not impersonating, and in that case leaves the three out
// parameters unwritten. Otherwise the caller owns one reference to the returned token.
extern "C" PACCESS_TOKEN NTAPI PsReferenceImpersonationToken(PETHREAD Thread, PBOOLEAN CopyOnOpen,
                                                             PBOOLEAN EffectiveOnly,
                                                             PSECURITY_IMPERSONATION_LEVEL ImpersonationLevel) {
    platform::ki::Thread* thread = platform::ki::ThreadFromObject(Thread);
    std::lock_guard guard(Lock());
    PVOID token = thread->ImpersonationToken;
    if (token != nullptr) {
        ObfReferenceObject(token);
        *CopyOnOpen = thread->CopyOnOpen;
        *EffectiveOnly = thread->EffectiveOnly;
        *ImpersonationLevel = thread->ImpersonationLevel;
    }
    return token;
}

extern "C" VOID NTAPI PsDereferenceImpersonationToken(PACCESS_TOKEN ImpersonationToken) {
    if (ImpersonationToken != nullptr) {
        ObfDereferenceObject(ImpersonationToken);
    }
}

// A null Token stops impersonation. The new token is referenced before the old one is dropped, so
// impersonating again with the same token never lets its count reach zero in between.
extern "C" NTSTATUS NTAPI PsImpersonateClient(PETHREAD Thread, PACCESS_TOKEN Token, BOOLEAN CopyOnOpen,
                                              BOOLEAN EffectiveOnly,
                                              SECURITY_IMPERSONATION_LEVEL ImpersonationLevel) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "PsImpersonateClient");
    platform::ki::Thread* thread = platform::ki::ThreadFromObject(Thread);
    if (Token != nullptr) {
        ObfReferenceObject(Token);
    }
    PVOID previous;
    {
        std::lock_guard guard(Lock());
        previous = StopImpersonating(thread);
        if (Token != nullptr) {
            platform::se::Token* record = TokenOf(Token);
            thread->ImpersonationToken = Token;
            // The thread never gets more than an impersonation token allows. For example, a token
            // at SecurityIdentification with SecurityImpersonation requested gives
            // SecurityIdentification. With a primary token the requested level is used as given.
            thread->ImpersonationLevel = record->Type == TokenImpersonation && record->Level < ImpersonationLevel
                                             ? record->Level
                                             : ImpersonationLevel;
            thread->CopyOnOpen = CopyOnOpen != FALSE;
            thread->EffectiveOnly = EffectiveOnly != FALSE;
            // Records the impersonation so that CheckLeakedSecurity reports a thread that never
            // reverts.
            R().impersonating[thread] = platform::verifier::NextSerial();
        }
    }
    if (previous != nullptr) {
        ObfDereferenceObject(previous);
    }
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI PsRevertToSelf(VOID) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "PsRevertToSelf");
    // Reverts only the calling thread, and drops its impersonation reference.
    ThreadEnded(CurrentThread());
}

// ---------------------------------------------------------------------------------------------
// Subject contexts

extern "C" VOID NTAPI SeCaptureSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    // Captures the calling thread's tokens and takes a reference on each. The caller must pass the
    // same context to SeReleaseSubjectContext.
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "SeCaptureSubjectContext");
    platform::ki::Thread* self = CurrentThread();
    std::lock_guard guard(Lock());
    SubjectContext->ClientToken = self->ImpersonationToken;
    // Without an impersonation token the level is SecurityAnonymous, whatever the thread record
    // still holds.
    SubjectContext->ImpersonationLevel = self->ImpersonationToken != nullptr ? self->ImpersonationLevel
                                                                             : SecurityAnonymous;
    SubjectContext->PrimaryToken = self->Owner->PrimaryToken;
    SubjectContext->ProcessAuditId = reinterpret_cast<PVOID>(self->Owner->Id);
    if (SubjectContext->ClientToken != nullptr) {
        ObfReferenceObject(SubjectContext->ClientToken);
    }
    ObfReferenceObject(SubjectContext->PrimaryToken);
    // The context's address is registered, so the verifier reports it if it is never released or
    // if its memory is freed first.
    R().captured[SubjectContext] = platform::verifier::NextSerial();
}

extern "C" VOID NTAPI SeReleaseSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "SeReleaseSubjectContext");
    {
        std::lock_guard guard(Lock());
        // Erasing an address that is not registered does nothing. Together with nulling the token
        // fields below, this makes a second release of the same context a no-op.
        R().captured.erase(SubjectContext);
    }
    if (SubjectContext->ClientToken != nullptr) {
        ObfDereferenceObject(SubjectContext->ClientToken);
    }
    if (SubjectContext->PrimaryToken != nullptr) {
        ObfDereferenceObject(SubjectContext->PrimaryToken);
    }
    SubjectContext->ClientToken = nullptr;
    SubjectContext->PrimaryToken = nullptr;
}

// Takes shared locks, client token first and then primary. SeUnlockSubjectContext releases them in
// reverse order. The context must already be captured, because PrimaryToken is used unchecked.
extern "C" VOID NTAPI SeLockSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    if (SubjectContext->ClientToken != nullptr) {
        TokenOf(SubjectContext->ClientToken)->Lock.lock_shared();
    }
    TokenOf(SubjectContext->PrimaryToken)->Lock.lock_shared();
}

extern "C" VOID NTAPI SeUnlockSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    TokenOf(SubjectContext->PrimaryToken)->Lock.unlock_shared();
    if (SubjectContext->ClientToken != nullptr) {
        TokenOf(SubjectContext->ClientToken)->Lock.unlock_shared();
    }
}

// ---------------------------------------------------------------------------------------------
// Assigning descriptors

namespace {

// `which` selects the SID: 0 is creator owner and 1 is creator group. Both SIDs are parsed once
// and kept in statics.
bool IsCreator(const Bytes& sid, int which) {
    // S-1-3-0 (creator owner) and S-1-3-1 (creator group).
    static const Bytes owner = platform::security::Sid("CO");
    static const Bytes group = platform::security::Sid("CG");
    return sid == (which == 0 ? owner : group);
}

bool HasGeneric(ACCESS_MASK mask) {
    return (mask & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) != 0;
}

// The ACEs a new object inherits from its parent's ACL; empty when none applies.
std::vector<Ace> Inherit(const Bytes& parentAcl, bool directory, const Bytes& owner, const Bytes& group,
                         const GENERIC_MAPPING& mapping) {
    std::vector<Ace> inherited;
    for (const Ace& ace : AcesOf(parentAcl)) {
        bool object = (ace.Flags & OBJECT_INHERIT_ACE) != 0;
        bool container = (ace.Flags & CONTAINER_INHERIT_ACE) != 0;
        bool noPropagate = (ace.Flags & NO_PROPAGATE_INHERIT_ACE) != 0;
        Ace effective = ace;
        effective.Flags = INHERITED_ACE;
        if (IsCreator(ace.Sid, 0)) {
            effective.Sid = owner;
        } else if (IsCreator(ace.Sid, 1)) {
            effective.Sid = group;
        }
        RtlMapGenericMask(&effective.Mask, &mapping);
        // A non-directory takes only object-inherit ACEs, each applying to itself with only
        // INHERITED_ACE set.
        if (!directory) {
            if (object) {
                inherited.push_back(effective);
            }
            continue;
        }
        if (container) {
            // A no-propagate container ACE applies to this directory only, so it carries no
            // inherit flags onward.
            if (noPropagate) {
                inherited.push_back(effective);
            } else if (IsCreator(ace.Sid, 0) || IsCreator(ace.Sid, 1) || HasGeneric(ace.Mask)) {
                // What applies to the directory itself, and the original, inherit-only, for its children.
                inherited.push_back(effective);
                Ace onward = ace;
                onward.Flags = UCHAR((ace.Flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) | INHERIT_ONLY_ACE |
                                     INHERITED_ACE);
                inherited.push_back(onward);
            } else {
                // The ACE has no creator SID and no generic bits, so one copy can both apply here
                // and keep its inherit flags for children.
                effective.Flags = UCHAR((ace.Flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) | INHERITED_ACE);
                inherited.push_back(effective);
            }
        } else if (object && !noPropagate) {
            // An object-only ACE does not apply to the directory itself. It is kept inherit-only
            // so that objects created inside inherit it in turn.
            Ace onward = ace;
            onward.Flags = OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE;
            inherited.push_back(onward);
        }
    }
    return inherited;
}

// An owner is accepted if it is the token's user, if SE_RESTORE_PRIVILEGE is enabled, or if it is
// a group marked SE_GROUP_OWNER. That group may be accepted even when it is not enabled.
bool MayOwn(Token* token, const Bytes& owner) {
    if (owner == token->User || HasPrivilege(token, SE_RESTORE_PRIVILEGE)) {
        return true;
    }
    for (const auto& group : token->Groups) {
        if (group.Sid == owner && (group.Attributes & SE_GROUP_OWNER)) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" NTSTATUS NTAPI SeAssignSecurity(PSECURITY_DESCRIPTOR ParentDescriptor,
                                           PSECURITY_DESCRIPTOR ExplicitDescriptor,
                                           PSECURITY_DESCRIPTOR* NewDescriptor, BOOLEAN IsDirectoryObject,
                                           PSECURITY_SUBJECT_CONTEXT SubjectContext, PGENERIC_MAPPING GenericMapping,
                                           POOL_TYPE PoolType) {
    (void)PoolType;
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "SeAssignSecurity");
    *NewDescriptor = nullptr;
    Descriptor parent;
    Descriptor given;
    // A descriptor that is given but fails to split is rejected before any subject context is
    // captured.
    if ((ParentDescriptor != nullptr && !NT_SUCCESS(Split(ParentDescriptor, &parent))) ||
        (ExplicitDescriptor != nullptr && !NT_SUCCESS(Split(ExplicitDescriptor, &given)))) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    SECURITY_SUBJECT_CONTEXT captured{};
    PSECURITY_SUBJECT_CONTEXT subject = SubjectContext;
    // Without a subject context the caller's own context is captured here, and released below
    // before the function returns.
    if (subject == nullptr) {
        SeCaptureSubjectContext(&captured);
        subject = &captured;
    }
    // All decisions below use the token that SeQuerySubjectContextToken returns for the subject.
    Token* token = TokenOf(SeQuerySubjectContextToken(subject));
    Descriptor result;
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::shared_lock guard(token->Lock);
        // Owner and group come from the explicit descriptor when it sets them, and otherwise from
        // the token's default owner and primary group.
        result.Owner = !given.Owner.empty() ? given.Owner : token->DefaultOwner;
        result.Group = !given.Group.empty() ? given.Group : token->PrimaryGroup;
        if (!given.Owner.empty() && !MayOwn(token, given.Owner)) {
            status = STATUS_INVALID_OWNER;
        }
        // This check runs after the owner check. When both fail, the returned status is
        // STATUS_PRIVILEGE_NOT_HELD.
        if (given.SaclPresent() && !HasPrivilege(token, SE_SECURITY_PRIVILEGE)) {
            status = STATUS_PRIVILEGE_NOT_HELD;
        }
        std::vector<Ace> inherited;
        if (ParentDescriptor != nullptr && parent.DaclPresent()) {
            inherited = Inherit(parent.Dacl, IsDirectoryObject != FALSE, result.Owner, result.Group, *GenericMapping);
        }
        constexpr USHORT kDaclBits = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ;
        // The DACL is chosen in order: an explicit DACL not marked defaulted, then ACEs inherited
        // from the parent, then the token's default DACL.
        if (given.DaclPresent() && (given.Control & SE_DACL_DEFAULTED) == 0) {
            result.Dacl = given.Dacl;
            result.Control |= given.Control & kDaclBits;
        } else if (!inherited.empty()) {
            result.Dacl = BuildAcl(inherited);
            result.Control |= parent.Control & SE_DACL_AUTO_INHERITED;
        } else {
            result.Dacl = token->DefaultDacl;
        }
        result.Control |= SE_DACL_PRESENT;
        if (given.SaclPresent()) {
            result.Sacl = given.Sacl;
            result.Control |= SE_SACL_PRESENT | (given.Control & (SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED |
                                                                   SE_SACL_AUTO_INHERIT_REQ));
        }
    }
    // The captured context is released before any error is returned, so no path keeps its token
    // references.
    if (subject == &captured) {
        SeReleaseSubjectContext(&captured);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Generic bits left in the result, such as those in an explicit DACL or an inherit-only ACE,
    // are mapped with the object type's mapping before the descriptor is joined.
    MapAcl(result.Dacl, *GenericMapping);
    MapAcl(result.Sacl, *GenericMapping);
    Bytes joined = Join(result);
    // Always taken from paged pool, whatever PoolType says. SeDeassignSecurity frees it with the
    // same tag.
    PVOID descriptor = ExAllocatePool2(POOL_FLAG_PAGED, joined.size(), 'dSeS');
    if (descriptor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(descriptor, joined.data(), joined.size());
    *NewDescriptor = descriptor;
    return STATUS_SUCCESS;
}

// Frees a descriptor made by SeAssignSecurity and nulls the caller's pointer, so calling it again
// does nothing.
extern "C" NTSTATUS NTAPI SeDeassignSecurity(PSECURITY_DESCRIPTOR* SecurityDescriptor) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "SeDeassignSecurity");
    if (*SecurityDescriptor != nullptr) {
        ExFreePoolWithTag(*SecurityDescriptor, 'dSeS');
        *SecurityDescriptor = nullptr;
    }
    return STATUS_SUCCESS;
}
