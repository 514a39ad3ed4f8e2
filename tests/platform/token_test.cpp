// Tokens: the primary tokens of processes, impersonation, subject contexts as a create carries
// them, token handles and what they let a program read, and the descriptors SeAssignSecurity
// builds from a subject's token.

#include <cstring>

#include "nt/user.h"
#include "platform/security.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using namespace vintafs::test;
using platform::security::SidString;
using platform::security::TokenOptions;
using Bytes = std::vector<UCHAR>;

// These are what a default TokenOptions yields as user and primary group, as the first case of the
// next test checks.
constexpr char kUser[] = "S-1-5-21-1-2-3-1001";
constexpr char kUsers[] = "S-1-5-21-1-2-3-513";

TokenOptions Administrator() {
    TokenOptions options;
    options.Administrator = true;
    return options;
}

// With only the user set, as the service case shows, owner and primary group become that same SID.
TokenOptions User(std::string sid) {
    TokenOptions options;
    options.User = std::move(sid);
    return options;
}

// A SID the token names, read back as SeQueryInformationToken returns it.
std::string TokenSid(PACCESS_TOKEN token, TOKEN_INFORMATION_CLASS which) {
    // SeQueryInformationToken allocates the result, and it is freed here with ExFreePool after the
    // SID is turned to text. On failure the empty string makes the caller's comparison fail as
    // well. Any class other than TokenUser or TokenOwner is read as a TOKEN_PRIMARY_GROUP.
    PVOID information = nullptr;
    EXPECT_EQ(SeQueryInformationToken(token, which, &information), STATUS_SUCCESS);
    if (information == nullptr) {
        return {};
    }
    PSID sid = which == TokenUser    ? static_cast<PTOKEN_USER>(information)->User.Sid
               : which == TokenOwner ? static_cast<PTOKEN_OWNER>(information)->Owner
                                     : static_cast<PTOKEN_PRIMARY_GROUP>(information)->PrimaryGroup;
    std::string text = SidString(sid);
    ExFreePool(information);
    return text;
}

class TokenTest : public KernelTest {};

// Each case creates a process with the given token options and compares its primary token's user,
// owner, group, admin flag and type. The initial system process is checked last.
TEST_F(TokenTest, EveryProcessCarriesThePrimaryTokenItsOptionsName) {
    struct Case {
        const char* What;
        TokenOptions Options;
        std::string User, Owner, Group;
        bool Admin;
    };
    const Case cases[] = {
        {"a user", TokenOptions{}, kUser, kUser, kUsers, false},
        {"an elevated administrator", Administrator(), kUser, "S-1-5-32-544", kUsers, true},
        {"a service outside any domain", User("S-1-5-80-7"), "S-1-5-80-7", "S-1-5-80-7", "S-1-5-80-7", false},
        {"LocalSystem", platform::security::LocalSystem(), "S-1-5-18", "S-1-5-32-544", "S-1-5-18", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        PEPROCESS process = platform::CreateProcess("app", platform::ProcessOptions{1, c.Options});
        PACCESS_TOKEN token = PsReferencePrimaryToken(process);
        EXPECT_EQ(TokenSid(token, TokenUser), c.User);
        EXPECT_EQ(TokenSid(token, TokenOwner), c.Owner);
        EXPECT_EQ(TokenSid(token, TokenPrimaryGroup), c.Group);
        EXPECT_EQ(SeTokenIsAdmin(token), c.Admin);
        EXPECT_EQ(SeTokenType(token), TokenPrimary);
        // The token reference is dropped before the process is destroyed.
        PsDereferencePrimaryToken(token);
        platform::DestroyProcess(process);
    }
    PACCESS_TOKEN system = PsReferencePrimaryToken(PsInitialSystemProcess);
    EXPECT_EQ(TokenSid(system, TokenUser), "S-1-5-18");
    EXPECT_EQ(TokenSid(system, TokenOwner), "S-1-5-32-544");
    PsDereferencePrimaryToken(system);
}

// What a driver's create routine saw of the requester.
struct Requester {
    // Filled by the create handler from the IRP's access state, then checked by the test after
    // Open returns.
    PACCESS_TOKEN Primary = nullptr;
    PACCESS_TOKEN Client = nullptr;
    PACCESS_TOKEN Effective = nullptr;
    SECURITY_IMPERSONATION_LEVEL Level = SecurityAnonymous;
    ULONG Flags = 0;
    ACCESS_MASK Original = 0;
    std::u16string TypeName;
    HANDLE TokenHandle = nullptr;  // opened as a driver hands its service the requester's token
};

// The driver's create handler records the subject context of each open. The effective token is the
// client token when the caller impersonates and the primary token otherwise. A handle to it,
// opened in the requester's process, lets the program query that token.
TEST_F(TokenTest, ACreateCarriesTheRequestersTokensAndAHandleNamesThem) {
    TestDriver driver;
    Requester seen;
    driver.Handlers[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT, PIRP irp) {
        PACCESS_STATE state = IoGetCurrentIrpStackLocation(irp)->Parameters.Create.SecurityContext->AccessState;
        PSECURITY_SUBJECT_CONTEXT subject = &state->SubjectSecurityContext;
        seen.Primary = subject->PrimaryToken;
        seen.Client = subject->ClientToken;
        seen.Level = subject->ImpersonationLevel;
        seen.Effective = SeQuerySubjectContextToken(subject);
        seen.Flags = state->Flags;
        seen.Original = state->OriginalDesiredAccess;
        seen.TypeName = Text(&state->ObjectTypeName);
        // In the requester's thread, without OBJ_KERNEL_HANDLE: a handle of the requester's process.
        EXPECT_EQ(ObOpenObjectByPointer(seen.Effective, 0, nullptr, GENERIC_ALL, *SeTokenObjectType, KernelMode,
                                        &seen.TokenHandle),
                  STATUS_SUCCESS);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    ASSERT_EQ(driver.Load(u"TokenDrv", {u"\\Device\\TokenDev"}), STATUS_SUCCESS);
    Program app("app");
    PACCESS_TOKEN primary = PsReferencePrimaryToken(app.Process());
    TokenOptions otherUser = User("S-1-5-21-1-2-3-1002");
    PACCESS_TOKEN impersonated = platform::security::CreateToken(otherUser);

    struct Case {
        const char* What;
        PACCESS_TOKEN Impersonate;
        PACCESS_TOKEN Effective;
        const char* UserSid;
    };
    const Case cases[] = {
        {"the process's own token", nullptr, primary, kUser},
        {"an impersonated client", impersonated, impersonated, "S-1-5-21-1-2-3-1002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Reset so that a value left by the previous case cannot pass this one.
        seen = Requester{};
        if (c.Impersonate != nullptr) {
            ASSERT_EQ(PsImpersonateClient(PsGetCurrentThread(), c.Impersonate, FALSE, FALSE, SecurityImpersonation),
                      STATUS_SUCCESS);
        }
        auto opened = app.Open(u"\\Device\\TokenDev");
        if (c.Impersonate != nullptr) {
            // Reverted before the status is asserted, so a failed ASSERT cannot leave the test
            // thread impersonating.
            PsRevertToSelf();
        }
        ASSERT_EQ(opened.Status, STATUS_SUCCESS);
        EXPECT_EQ(seen.Primary, primary);
        EXPECT_EQ(seen.Client, c.Impersonate);
        EXPECT_EQ(seen.Level, c.Impersonate != nullptr ? SecurityImpersonation : SecurityAnonymous);
        EXPECT_EQ(seen.Effective, c.Effective);
        // Masked because only the traverse-privilege bit is required. Other flags may also be set.
        EXPECT_EQ(seen.Flags & TOKEN_HAS_TRAVERSE_PRIVILEGE, ULONG(TOKEN_HAS_TRAVERSE_PRIVILEGE));
        EXPECT_EQ(seen.Original, FILE_GENERIC_READ | FILE_GENERIC_WRITE);
        EXPECT_EQ(seen.TypeName, u"File");

        // The program reads the token behind the handle it was given.
        platform::ProcessScope scope(app.Process());
        auto* information = static_cast<UCHAR*>(platform::AllocateUserMemory(64));
        auto* length = static_cast<PULONG>(platform::AllocateUserMemory(sizeof(ULONG)));
        // An 8-byte buffer is too small, and the needed size comes back in *length. That size is
        // the TOKEN_USER header plus a 28-byte SID: 8 bytes plus five 4-byte subauthorities for
        // S-1-5-21-1-2-3-100x.
        EXPECT_EQ(NtQueryInformationToken(seen.TokenHandle, TokenUser, information, 8, length), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(*length, sizeof(TOKEN_USER) + 28);
        ASSERT_EQ(NtQueryInformationToken(seen.TokenHandle, TokenUser, information, 64, length), STATUS_SUCCESS);
        PSID sid = reinterpret_cast<PTOKEN_USER>(information)->User.Sid;
        // The SID is laid out right after the TOKEN_USER header in the caller's own buffer.
        EXPECT_EQ(static_cast<UCHAR*>(sid), information + sizeof(TOKEN_USER));
        EXPECT_EQ(SidString(sid), c.UserSid);
        // A null output buffer from the program's side fails with STATUS_ACCESS_VIOLATION.
        EXPECT_EQ(NtQueryInformationToken(seen.TokenHandle, TokenUser, nullptr, 64, length), STATUS_ACCESS_VIOLATION);
        PVOID object = nullptr;
        OBJECT_HANDLE_INFORMATION handleInfo{};
        // The UserMode reference checks TOKEN_QUERY against the handle's grant. GENERIC_ALL at
        // open was mapped to TOKEN_ALL_ACCESS.
        ASSERT_EQ(ObReferenceObjectByHandle(seen.TokenHandle, TOKEN_QUERY, *SeTokenObjectType, UserMode, &object,
                                            &handleInfo),
                  STATUS_SUCCESS);
        EXPECT_EQ(object, c.Effective);
        EXPECT_EQ(handleInfo.GrantedAccess, ACCESS_MASK(TOKEN_ALL_ACCESS));
        ObDereferenceObject(object);
        EXPECT_EQ(NtClose(seen.TokenHandle), STATUS_SUCCESS);
        platform::FreeUserMemory(information);
        platform::FreeUserMemory(length);
        EXPECT_EQ(NtClose(opened.Handle), STATUS_SUCCESS);
    }
    // Each reference is released the way it was taken: the created token with ObDereferenceObject
    // and the primary token with PsDereferencePrimaryToken.
    ObDereferenceObject(impersonated);
    PsDereferencePrimaryToken(primary);
    EXPECT_TRUE(driver.Unload());
}

// Each desired access is mapped through the token type's generic mapping into the grant shown. A
// TokenOwner query succeeds only where the grant includes TOKEN_QUERY.
TEST_F(TokenTest, TokenHandlesGetTheTokenMappingAndQueriesNeedTokenQuery) {
    PACCESS_TOKEN token = platform::security::CreateToken(Administrator(), TokenPrimary);
    struct Case {
        ACCESS_MASK Desired;
        ACCESS_MASK Granted;
        NTSTATUS Query;
    };
    const Case cases[] = {
        {GENERIC_ALL, 0xF01FF, STATUS_SUCCESS},
        {GENERIC_READ, 0x20008, STATUS_SUCCESS},
        {GENERIC_WRITE, 0x200E0, STATUS_ACCESS_DENIED},
        {GENERIC_EXECUTE, 0x20000, STATUS_ACCESS_DENIED},
        {MAXIMUM_ALLOWED, 0xF01FF, STATUS_SUCCESS},
        {TOKEN_QUERY, TOKEN_QUERY, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Desired);
        HANDLE handle = nullptr;
        ASSERT_EQ(ObOpenObjectByPointer(token, OBJ_KERNEL_HANDLE, nullptr, c.Desired, *SeTokenObjectType, KernelMode,
                                        &handle),
                  STATUS_SUCCESS);
        PVOID object = nullptr;
        OBJECT_HANDLE_INFORMATION handleInfo{};
        // Desired access 0 in KernelMode reads back the grant without asking for any right.
        ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *SeTokenObjectType, KernelMode, &object, &handleInfo),
                  STATUS_SUCCESS);
        EXPECT_EQ(handleInfo.GrantedAccess, c.Granted);
        ObDereferenceObject(object);
        alignas(8) UCHAR buffer[64];
        ULONG length = 0;
        EXPECT_EQ(ZwQueryInformationToken(handle, TokenOwner, buffer, sizeof(buffer), &length), c.Query);
        if (c.Query == STATUS_SUCCESS) {
            EXPECT_EQ(SidString(reinterpret_cast<PTOKEN_OWNER>(buffer)->Owner), "S-1-5-32-544");
            // The owner S-1-5-32-544 has two subauthorities, so its SID takes 8 + 2*4 = 16 bytes
            // after the TOKEN_OWNER header.
            EXPECT_EQ(length, sizeof(TOKEN_OWNER) + 16);
        }
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }

    // The other classes, through one handle.
    HANDLE handle = nullptr;
    ASSERT_EQ(ObOpenObjectByPointer(token, OBJ_KERNEL_HANDLE, nullptr, TOKEN_QUERY, *SeTokenObjectType, KernelMode,
                                    &handle),
              STATUS_SUCCESS);
    alignas(8) UCHAR buffer[512];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryInformationToken(handle, TokenGroups, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    auto* groups = reinterpret_cast<PTOKEN_GROUPS>(buffer);
    bool ownerGroup = false;
    // Scans every group. If the SID appeared twice, the last entry would decide.
    for (ULONG i = 0; i < groups->GroupCount; i++) {
        if (SidString(groups->Groups[i].Sid) == "S-1-5-32-544") {
            ownerGroup = (groups->Groups[i].Attributes & (SE_GROUP_OWNER | SE_GROUP_ENABLED)) ==
                         (SE_GROUP_OWNER | SE_GROUP_ENABLED);
        }
    }
    EXPECT_TRUE(ownerGroup) << "an administrator's token may name Administrators as owner";
    ASSERT_EQ(ZwQueryInformationToken(handle, TokenDefaultDacl, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    EXPECT_TRUE(RtlValidAcl(reinterpret_cast<PTOKEN_DEFAULT_DACL>(buffer)->DefaultDacl));
    ASSERT_EQ(ZwQueryInformationToken(handle, TokenType, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    EXPECT_EQ(*reinterpret_cast<TOKEN_TYPE*>(buffer), TokenPrimary);
    // These two classes are rejected with STATUS_INVALID_INFO_CLASS, even on a handle that has
    // TOKEN_QUERY.
    EXPECT_EQ(ZwQueryInformationToken(handle, TokenImpersonationLevel, buffer, sizeof(buffer), &length),
              STATUS_INVALID_INFO_CLASS);
    EXPECT_EQ(ZwQueryInformationToken(handle, TokenStatistics, buffer, sizeof(buffer), &length),
              STATUS_INVALID_INFO_CLASS);
    // A kernel handle means nothing to a program.
    {
        // An OBJ_KERNEL_HANDLE is not in the program's handle table, so a lookup from its process
        // reports STATUS_INVALID_HANDLE.
        Program app("app");
        platform::ProcessScope scope(app.Process());
        auto* information = platform::AllocateUserMemory(64);
        auto* needed = static_cast<PULONG>(platform::AllocateUserMemory(sizeof(ULONG)));
        EXPECT_EQ(NtQueryInformationToken(handle, TokenUser, information, 64, needed), STATUS_INVALID_HANDLE);
        platform::FreeUserMemory(information);
        platform::FreeUserMemory(needed);
    }
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    ObDereferenceObject(token);
}

TEST_F(TokenTest, CapturedContextsAndImpersonationMustBeUndone) {
    // CheckLeaks(mark) reports captured contexts and impersonation still outstanding since this
    // mark.
    uint64_t mark = platform::verifier::Mark();
    PACCESS_TOKEN client = platform::security::CreateToken(TokenOptions{});
    // Delegation is requested, but the reference below reports SecurityImpersonation. copyOnOpen
    // TRUE and effectiveOnly FALSE come back as passed.
    ASSERT_EQ(PsImpersonateClient(PsGetCurrentThread(), client, TRUE, FALSE, SecurityDelegation), STATUS_SUCCESS);
    BOOLEAN copyOnOpen = FALSE;
    BOOLEAN effectiveOnly = TRUE;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    PACCESS_TOKEN current = PsReferenceImpersonationToken(PsGetCurrentThread(), &copyOnOpen, &effectiveOnly, &level);
    EXPECT_EQ(current, client);
    EXPECT_TRUE(copyOnOpen);
    EXPECT_FALSE(effectiveOnly);
    EXPECT_EQ(level, SecurityImpersonation) << "no higher than the token allows";
    PsDereferenceImpersonationToken(current);

    SECURITY_SUBJECT_CONTEXT context;
    SeCaptureSubjectContext(&context);
    EXPECT_EQ(context.ClientToken, client);
    EXPECT_EQ(SeQuerySubjectContextToken(&context), client);
    EXPECT_EQ(context.ProcessAuditId, PsGetCurrentProcessId());
    // Each SeLockSubjectContext is paired with one SeUnlockSubjectContext.
    SeLockSubjectContext(&context);
    SeLockSubjectContext(&context);  // readers share the lock
    SeUnlockSubjectContext(&context);
    SeUnlockSubjectContext(&context);

    // Both the unreleased context and the active impersonation are reported by this one check.
    // TookViolation confirms the second.
    EXPECT_VIOLATION(platform::verifier::CheckLeaks(mark), "subject-context-not-released");
    EXPECT_TRUE(TookViolation("impersonation-left"));
    // Release clears both token pointers in the context.
    SeReleaseSubjectContext(&context);
    EXPECT_EQ(context.ClientToken, nullptr);
    EXPECT_EQ(context.PrimaryToken, nullptr);
    PsRevertToSelf();
    EXPECT_EQ(PsReferenceImpersonationToken(PsGetCurrentThread(), &copyOnOpen, &effectiveOnly, &level), nullptr);
    // With the context released and impersonation reverted, nothing remains to report and no
    // violation is pending.
    platform::verifier::CheckLeaks(mark);
    EXPECT_EQ(platform::verifier::Pending(), 0u);

    // Memory that goes back while it holds a captured context.
    auto* pooled = static_cast<PSECURITY_SUBJECT_CONTEXT>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(SECURITY_SUBJECT_CONTEXT), 'tseT'));
    SeCaptureSubjectContext(pooled);
    // The copy is taken before the free, so the capture can still be released afterwards and its
    // references balanced.
    SECURITY_SUBJECT_CONTEXT copy = *pooled;
    EXPECT_VIOLATION(ExFreePool(pooled), "subject-context-not-released");
    SeReleaseSubjectContext(&copy);
    ObDereferenceObject(client);
}

// The owner and group come from the token unless the explicit descriptor names them. A token may
// only name an owner it is allowed to use. The DACL is taken from the explicit descriptor, else
// from entries inherited from the parent, else from the token's default. A SACL needs the security
// privilege.
TEST_F(TokenTest, SeAssignSecurityTakesOwnerGroupAndDaclFromTheRightPlace) {
    const std::string u = kUser;
    const std::string g = kUsers;
    // Some entries are object-inherit and some container-inherit, so a file and a directory
    // inherit different sets. The OICINP entry passes only to direct children.
    constexpr char16_t kParent[] = u"D:(A;OICI;GA;;;CO)(A;CI;FR;;;BU)(A;OI;FX;;;WD)(A;OICINP;FW;;;AU)";
    TokenOptions auditor = Administrator();
    auditor.Privileges = {SE_SECURITY_PRIVILEGE};
    struct Case {
        const char* What;
        TokenOptions Token;
        const char16_t* Parent;
        const char16_t* Explicit;
        bool Directory;
        NTSTATUS Status;
        std::string Expected;
    };
    const Case cases[] = {
        {"an explicit DACL", {}, nullptr, u"D:P(A;;FA;;;WD)", false, STATUS_SUCCESS,
         "O:" + u + "G:" + g + "D:P(A;;0x1f01ff;;;S-1-1-0)"},
        {"nothing given: the token's defaults", {}, nullptr, nullptr, false, STATUS_SUCCESS,
         "O:" + u + "G:" + g + "D:(A;;0x1f01ff;;;" + u + ")(A;;0x1f01ff;;;S-1-5-18)"},
        {"an administrator owns through Administrators", Administrator(), nullptr, u"D:", false, STATUS_SUCCESS,
         "O:S-1-5-32-544G:" + g + "D:"},
        {"an owner the user may not name", {}, nullptr, u"O:BAD:", false, STATUS_INVALID_OWNER, ""},
        {"an owner an administrator may name", Administrator(), nullptr, u"O:BAG:BUD:", false, STATUS_SUCCESS,
         "O:S-1-5-32-544G:S-1-5-32-545D:"},
        {"a SACL without the privilege enabled", Administrator(), nullptr, u"S:(AU;SA;GA;;;WD)", false,
         STATUS_PRIVILEGE_NOT_HELD, ""},
        {"a SACL with it", auditor, nullptr, u"D:S:(AU;SA;GA;;;WD)", false, STATUS_SUCCESS,
         "O:S-1-5-32-544G:" + g + "D:S:(AU;SA;0x1f01ff;;;S-1-1-0)"},
        {"a file inherits", {}, kParent, nullptr, false, STATUS_SUCCESS,
         "O:" + u + "G:" + g + "D:(A;ID;0x1f01ff;;;" + u + ")(A;ID;0x1200a0;;;S-1-1-0)(A;ID;0x120116;;;S-1-5-11)"},
        {"a directory inherits", {}, kParent, nullptr, true, STATUS_SUCCESS,
         "O:" + u + "G:" + g + "D:(A;ID;0x1f01ff;;;" + u +
             ")(A;OICIIOID;0x10000000;;;S-1-3-0)(A;CIID;0x120089;;;S-1-5-32-545)(A;OIIOID;0x1200a0;;;S-1-1-0)"
             "(A;ID;0x120116;;;S-1-5-11)"},
        {"an explicit DACL beats the parent", {}, kParent, u"D:(A;;FR;;;WD)", false, STATUS_SUCCESS,
         "O:" + u + "G:" + g + "D:(A;;0x120089;;;S-1-1-0)"},
        {"a parent with nothing to inherit", {}, u"D:(A;;FA;;;WD)", nullptr, false, STATUS_SUCCESS,
         "O:" + u + "G:" + g + "D:(A;;0x1f01ff;;;" + u + ")(A;;0x1f01ff;;;S-1-5-18)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        PACCESS_TOKEN token = platform::security::CreateToken(c.Token, TokenPrimary);
        SECURITY_SUBJECT_CONTEXT subject{};
        subject.PrimaryToken = token;
        Bytes parent;
        Bytes given;
        if (c.Parent != nullptr) {
            ASSERT_EQ(platform::security::FromSddl(c.Parent, &parent), STATUS_SUCCESS);
        }
        if (c.Explicit != nullptr) {
            ASSERT_EQ(platform::security::FromSddl(c.Explicit, &given), STATUS_SUCCESS);
        }
        PSECURITY_DESCRIPTOR result = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
        // An empty byte vector stands for no descriptor and is passed as nullptr.
        EXPECT_EQ(SeAssignSecurity(parent.empty() ? nullptr : parent.data(), given.empty() ? nullptr : given.data(),
                                   &result, c.Directory, &subject, IoGetFileObjectGenericMapping(), PagedPool),
                  c.Status);
        if (c.Status == STATUS_SUCCESS) {
            ASSERT_NE(result, nullptr);
            ULONG length = RtlLengthSecurityDescriptor(result);
            // The result is a self-relative descriptor that must be valid with owner, group and
            // DACL present.
            EXPECT_TRUE(RtlValidRelativeSecurityDescriptor(result, length, OWNER_SECURITY_INFORMATION |
                                                                               GROUP_SECURITY_INFORMATION |
                                                                               DACL_SECURITY_INFORMATION));
            Bytes bytes(static_cast<UCHAR*>(result), static_cast<UCHAR*>(result) + length);
            EXPECT_EQ(platform::security::ToSddl(bytes), c.Expected);
            if (c.Explicit != nullptr && std::u16string_view(c.Explicit) == u"D:P(A;;FA;;;WD)") {
                // The notes' example: 20 + DACL 28 + owner 28 + group 28.
                EXPECT_EQ(length, 104u);
                EXPECT_EQ(static_cast<PISECURITY_DESCRIPTOR_RELATIVE>(result)->Control, 0x9004);
            }
            EXPECT_EQ(SeDeassignSecurity(&result), STATUS_SUCCESS);
        }
        EXPECT_EQ(result, nullptr);
        // Each case's token is released before the next is created.
        ObDereferenceObject(token);
    }
}

}  // namespace
