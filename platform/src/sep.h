// Security internals shared by the platform's packages: descriptors as parts, reading them
// within bounds, writing them in the order Windows writes them, and the token records behind
// token objects.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ki.h"
#include "platform/security.h"

namespace platform::se {

using Bytes = std::vector<UCHAR>;

// A descriptor taken apart. Owner and group are SID bytes (empty: absent). An ACL that is present
// with no bytes is a NULL ACL; presence is the control bit. Control never carries SE_SELF_RELATIVE.
struct Descriptor {
    SECURITY_DESCRIPTOR_CONTROL Control = 0;
    Bytes Owner;
    Bytes Group;
    Bytes Sacl;
    Bytes Dacl;

    bool DaclPresent() const { return (Control & SE_DACL_PRESENT) != 0; }
    bool SaclPresent() const { return (Control & SE_SACL_PRESENT) != 0; }
};

// Says whether `length` bytes at `address` may be read; the kernel's own memory needs no check,
// a user-mode caller's memory is checked against its process.
using ReadCheck = std::function<bool(const void* address, size_t length)>;

// Structural checks of a SID and an ACL that lie inside [base, base + length): nothing outside is
// read. On success `size` is the part's length (SID: 8 + 4n; ACL: AclSize).
bool ValidSidIn(const UCHAR* base, size_t length, size_t offset, size_t* size);
bool ValidAclIn(const UCHAR* base, size_t length, size_t offset);

// Takes apart a self-relative descriptor of `length` bytes, reading nothing outside them.
// Requires 4-byte aligned offsets.
bool SplitRelative(const void* descriptor, size_t length, Descriptor* out);

// Takes apart a descriptor in either form, trusting its parts' own sizes. With `check`, every
// range is checked before it is read: STATUS_ACCESS_VIOLATION when one is not readable,
// STATUS_INVALID_SECURITY_DESCR when the descriptor is malformed.
NTSTATUS Split(const void* descriptor, Descriptor* out, const ReadCheck& check = nullptr);

// The self-relative form, parts in the order SACL, DACL, owner, group.
Bytes Join(const Descriptor& descriptor);
// The length Join would produce.
size_t JoinedLength(const Descriptor& descriptor);

// Maps the generic bits of every ACE that applies to the object itself (inherit-only ACEs keep
// them) in an ACL's bytes.
void MapAcl(Bytes& acl, const GENERIC_MAPPING& mapping);

// An ACL built from (type, flags, mask, SID) entries.
struct Ace {
    UCHAR Type;
    UCHAR Flags;
    ACCESS_MASK Mask;
    Bytes Sid;
};
Bytes BuildAcl(const std::vector<Ace>& aces, UCHAR revision = ACL_REVISION);
// The ACEs of a valid ACL with a SID (allow, deny, audit, alarm); others are skipped.
std::vector<Ace> AcesOf(const Bytes& acl);

// SIDs from their text forms ("S-1-5-18" or an SDDL alias such as "SY"); empty when malformed.
Bytes SidFromText(std::u16string_view text);
std::string SidText(const UCHAR* sid);

// The parser behind security::FromSddl; `deviceSubset` accepts only what IoCreateDeviceSecure
// accepts ("D:P" then "(A;;rights;;;sid)" entries).
NTSTATUS ParseSddl(std::u16string_view sddl, bool deviceSubset, Descriptor* out);

// ---------------------------------------------------------------------------------------------
// Tokens

struct TokenGroup {
    Bytes Sid;
    ULONG Attributes;
};

struct Token {
    TOKEN_TYPE Type = TokenPrimary;
    SECURITY_IMPERSONATION_LEVEL Level = SecurityAnonymous;
    LUID Id{};
    Bytes User;
    std::vector<TokenGroup> Groups;
    Bytes PrimaryGroup;
    Bytes DefaultOwner;
    Bytes DefaultDacl;  // an ACL; empty when the token has none
    std::vector<LUID_AND_ATTRIBUTES> Privileges;
    std::shared_mutex Lock;  // SeLockSubjectContext holds it shared
};

// The record behind a token object.
Token* TokenOf(PACCESS_TOKEN token);
// A new token object (one reference).
PACCESS_TOKEN CreateToken(const security::TokenOptions& options, TOKEN_TYPE type);
// True when the token holds the privilege, enabled.
bool HasPrivilege(Token* token, ULONG privilege);

// The token a thread acts with: its impersonation token, else its process's primary token.
// Referenced; the caller drops the reference.
PACCESS_TOKEN ReferenceEffectiveToken(ki::Thread* thread);
// Called when a thread ends: it stops impersonating.
void ThreadEnded(ki::Thread* thread);

// The generic mapping of an object type (null when the type has none).
const GENERIC_MAPPING* MappingOf(POBJECT_TYPE type);

// A user-mode query's output: its buffer and its returned-length word must be writable user
// memory. The status of the failed probe, or STATUS_SUCCESS.
NTSTATUS ProbeQueryOutput(PVOID buffer, ULONG length, PULONG returnLength);

}  // namespace platform::se
