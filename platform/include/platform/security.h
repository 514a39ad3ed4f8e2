// Security for tests and tools: descriptors from SDDL text, SIDs from and to their text forms,
// and the tokens that processes and impersonating threads carry.
//
// Every process has a primary token (ProcessOptions::Token says whose); a thread acts with its
// process's token unless it impersonates (PsImpersonateClient with a token made by CreateToken,
// PsRevertToSelf to stop).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nt/se.h"

namespace platform::security {

// Parses a security descriptor string into a self-relative descriptor, parts in the order SACL,
// DACL, owner, group. The subset read: "O:sid", "G:sid", "D:flags...", "S:flags..."; flags P AI AR,
// then NO_ACCESS_CONTROL (a NULL ACL) or ACEs "(type;flags;rights;;;sid)": type A or D (AU in S:),
// flags OI CI NP IO ID (SA FA for AU), rights 0x... or concatenated codes GA GR GW GX RC SD WD WO
// FA FR FW FX, SIDs S-1-... or the aliases SY BA BU BG WD RC AU LS NS IU AN CO CG. A malformed
// string gives STATUS_INVALID_PARAMETER and leaves `descriptor` empty; nothing beyond the string
// is read.
NTSTATUS FromSddl(std::u16string_view sddl, std::vector<UCHAR>* descriptor);

// The string form of a valid self-relative descriptor ("" when it is not one): the parts that are
// there, masks in hexadecimal and SIDs in their S-1-... form, so that FromSddl reads it back to the
// same bytes. A NULL ACL reads "NO_ACCESS_CONTROL".
std::string ToSddl(const std::vector<UCHAR>& descriptor);

// The bytes of a SID from "S-1-5-21-1-2-3-1001" or an alias such as "BA"; empty when malformed.
std::vector<UCHAR> Sid(std::string_view text);
// The text form of a valid SID ("S-1-5-32-544").
std::string SidString(PSID sid);

// What a token holds. The user's primary group is the domain-users group of a S-1-5-21 user
// (its last sub-authority replaced by 513), else the user itself, unless PrimaryGroup says.
struct TokenOptions {
    std::string User = "S-1-5-21-1-2-3-1001";
    std::string PrimaryGroup = {};        // empty: derived from User
    bool Administrator = false;           // Builtin Administrators as an enabled owner group and the
                                          // default owner (an elevated administrator)
    std::vector<std::string> Groups = {};  // further enabled groups
    std::vector<ULONG> Privileges = {};    // enabled privileges besides SeChangeNotifyPrivilege
};

// LocalSystem: user S-1-5-18, primary group S-1-5-18, Builtin Administrators as default owner.
TokenOptions LocalSystem();

// A new token object with one reference (drop it with ObDereferenceObject). Tests impersonate with
// an impersonation token: PsImpersonateClient(PsGetCurrentThread(), token, FALSE, FALSE,
// SecurityImpersonation).
PACCESS_TOKEN CreateToken(const TokenOptions& options, TOKEN_TYPE type = TokenImpersonation);

// The text form of a token's user SID.
std::string TokenUser(PACCESS_TOKEN token);

}  // namespace platform::security
