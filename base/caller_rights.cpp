// Who is asking: the caller's user and whether it is privileged.

#include "base/caller_rights.h"

#include "base/global.h"

// The LocalSystem account, S-1-5-18.
static BOOLEAN IsLocalSystemSid(PSID Sid) {
    ULONG systemSid[4];  // a SID of one sub-authority takes 12 bytes
    SID_IDENTIFIER_AUTHORITY ntAuthority = {{0, 0, 0, 0, 0, 5}};
    if (!NT_SUCCESS(RtlInitializeSid((PSID)systemSid, &ntAuthority, 1))) {
        return FALSE;
    }
    *RtlSubAuthoritySid((PSID)systemSid, 0) = 18;  // SECURITY_LOCAL_SYSTEM_RID
    return RtlEqualSid(Sid, (PSID)systemSid);
}

// CopyPivraSid: a non-paged copy of a valid SID. Takes no lock.
PSID CopyPivraSid(PSID Sid) {
    if (Sid == NULL || !RtlValidSid(Sid)) {
        return NULL;
    }
    ULONG length = RtlLengthSid(Sid);
    PSID copy = (PSID)ExAllocatePool2(POOL_FLAG_NON_PAGED, length, PIVRA_POOL_TAG);
    if (copy != NULL && !NT_SUCCESS(RtlCopySid(length, copy, Sid))) {
        ExFreePoolWithTag(copy, PIVRA_POOL_TAG);
        copy = NULL;
    }
    return copy;
}

// FreePivraSid: frees a copy made by CopyPivraSid.
VOID FreePivraSid(PSID Sid) {
    if (Sid != NULL) {
        ExFreePoolWithTag(Sid, PIVRA_POOL_TAG);
    }
}

// CaptureCallerRights: reads the effective token of the current thread (the caller's, as dispatch
// runs in it) through a captured subject context, released before returning. Takes no lock.
NTSTATUS CaptureCallerRights(PIRP Irp, struct CallerRights* Rights) {
    Rights->UserSid = NULL;
    Rights->Privileged = FALSE;
    if (Irp->RequestorMode == KernelMode) {
        Rights->Privileged = TRUE;
        return STATUS_SUCCESS;
    }
    SECURITY_SUBJECT_CONTEXT subject;
    PTOKEN_USER tokenUser = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    SeCaptureSubjectContext(&subject);
    SEH_TRY {
        PACCESS_TOKEN token = SeQuerySubjectContextToken(&subject);
        status = token != NULL ? SeQueryInformationToken(token, TokenUser, (PVOID*)&tokenUser) : STATUS_NO_TOKEN;
        if (NT_SUCCESS(status)) {
            Rights->UserSid = CopyPivraSid(tokenUser->User.Sid);
            if (Rights->UserSid == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                Rights->Privileged = SeTokenIsAdmin(token) || IsLocalSystemSid(Rights->UserSid);
            }
        }
    } SEH_FINALLY {
        if (tokenUser != NULL) {
            ExFreePool(tokenUser);
        }
        SeReleaseSubjectContext(&subject);
    } SEH_END
    return status;
}

// ReleaseCallerRights: frees the copied user and empties the record.
VOID ReleaseCallerRights(struct CallerRights* Rights) {
    FreePivraSid(Rights->UserSid);
    Rights->UserSid = NULL;
    Rights->Privileged = FALSE;
}

// CallerActsFor: a privileged caller acts for everyone; anyone else for its own user only. What
// belongs to the system (no owner) is for privileged callers alone.
BOOLEAN CallerActsFor(const struct CallerRights* Rights, PSID OwnerSid) {
    if (Rights->Privileged) {
        return TRUE;
    }
    return OwnerSid != NULL && Rights->UserSid != NULL && RtlEqualSid(Rights->UserSid, OwnerSid);
}

// CheckCallerActsFor: captures the caller's rights, judges them and releases them.
NTSTATUS CheckCallerActsFor(PIRP Irp, PSID OwnerSid) {
    struct CallerRights rights;
    NTSTATUS status = CaptureCallerRights(Irp, &rights);
    if (NT_SUCCESS(status) && !CallerActsFor(&rights, OwnerSid)) {
        status = STATUS_ACCESS_DENIED;
    }
    ReleaseCallerRights(&rights);
    return status;
}
