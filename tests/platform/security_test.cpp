// Security records as Windows lays them out, the run-time library routines on SIDs, ACLs and
// descriptors, the bounded validity checks, generic mappings, and descriptor strings.

#include <cstring>
#include <memory>

#include "platform/security.h"
#include "support/kernel_test.h"

namespace {

using namespace vintafs::test;
using Bytes = std::vector<UCHAR>;

// The layouts driver code and the I/O manager share with Windows (x64).
static_assert(sizeof(SID) == 12 && offsetof(SID, IdentifierAuthority) == 2 && offsetof(SID, SubAuthority) == 8);
static_assert(sizeof(ACL) == 8 && offsetof(ACL, AclSize) == 2 && offsetof(ACL, AceCount) == 4);
static_assert(sizeof(ACE_HEADER) == 4 && sizeof(ACCESS_ALLOWED_ACE) == 12 && offsetof(ACCESS_DENIED_ACE, SidStart) == 8);
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20 && offsetof(SECURITY_DESCRIPTOR_RELATIVE, Owner) == 4 &&
              offsetof(SECURITY_DESCRIPTOR_RELATIVE, Group) == 8 && offsetof(SECURITY_DESCRIPTOR_RELATIVE, Sacl) == 12 &&
              offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl) == 16);
static_assert(sizeof(SECURITY_DESCRIPTOR) == 40 && offsetof(SECURITY_DESCRIPTOR, Owner) == 8 &&
              offsetof(SECURITY_DESCRIPTOR, Group) == 16 && offsetof(SECURITY_DESCRIPTOR, Sacl) == 24 &&
              offsetof(SECURITY_DESCRIPTOR, Dacl) == 32);
static_assert(sizeof(GENERIC_MAPPING) == 16 && sizeof(LUID_AND_ATTRIBUTES) == 12 &&
              sizeof(INITIAL_PRIVILEGE_SET) == 44);
static_assert(sizeof(SECURITY_SUBJECT_CONTEXT) == 32 && offsetof(SECURITY_SUBJECT_CONTEXT, ImpersonationLevel) == 8 &&
              offsetof(SECURITY_SUBJECT_CONTEXT, PrimaryToken) == 16 &&
              offsetof(SECURITY_SUBJECT_CONTEXT, ProcessAuditId) == 24);
static_assert(sizeof(ACCESS_STATE) == 160 && offsetof(ACCESS_STATE, Flags) == 12 &&
              offsetof(ACCESS_STATE, RemainingDesiredAccess) == 16 &&
              offsetof(ACCESS_STATE, PreviouslyGrantedAccess) == 20 &&
              offsetof(ACCESS_STATE, OriginalDesiredAccess) == 24 &&
              offsetof(ACCESS_STATE, SubjectSecurityContext) == 32 && offsetof(ACCESS_STATE, SecurityDescriptor) == 64 &&
              offsetof(ACCESS_STATE, Privileges) == 80 && offsetof(ACCESS_STATE, AuditPrivileges) == 124 &&
              offsetof(ACCESS_STATE, ObjectName) == 128 && offsetof(ACCESS_STATE, ObjectTypeName) == 144);
static_assert(sizeof(IO_SECURITY_CONTEXT) == 24 && offsetof(IO_SECURITY_CONTEXT, AccessState) == 8 &&
              offsetof(IO_SECURITY_CONTEXT, DesiredAccess) == 16 &&
              offsetof(IO_SECURITY_CONTEXT, FullCreateOptions) == 20);

// Parses an SDDL string into a self-relative descriptor and records a test failure, with the
// string, unless FromSddl returns STATUS_SUCCESS. On failure it still returns whatever FromSddl
// left in the buffer, which the malformed-string test expects to be empty.
Bytes Parse(std::u16string_view sddl) {
    Bytes descriptor;
    EXPECT_EQ(platform::security::FromSddl(sddl, &descriptor), STATUS_SUCCESS) << std::string(sddl.begin(), sddl.end());
    return descriptor;
}

// The device string the driver uses, as the notes work it out: four allow entries, no owner or
// group, 112 bytes.
constexpr char16_t kDeviceSddl[] = u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGWGX;;;WD)(A;;GRGX;;;RC)";
// The 112 bytes are the 20-byte relative header plus the 92-byte DACL named in the comments. No
// owner, group or SACL offset is set, so the DACL is the only part.
const Bytes kDeviceDescriptor = {
    0x01, 0x00, 0x04, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header
    0x14, 0x00, 0x00, 0x00,                                                                          // DACL at 20
    0x02, 0x00, 0x5C, 0x00, 0x04, 0x00, 0x00, 0x00,                                                  // ACL, 92, 4
    0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x10,                                                  // allow GA
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00,                          // SY
    0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0xE0,                                                  // allow GRGWGX
    0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00,  // BA
    0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0xE0,                                                  // allow GRGWGX
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,                          // WD
    0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0xA0,                                                  // allow GRGX
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0C, 0x00, 0x00, 0x00,                          // RC
};

// A fixture with no members of its own. Every test gets its setup from KernelTest.
class SecurityTest : public KernelTest {};

// Checks three things against the fixed bytes: the parser's output, the length
// RtlLengthSecurityDescriptor reports, and the bounded validity check when only the DACL is
// required.
TEST_F(SecurityTest, TheDeviceStringOfTheNotesIsByteExact) {
    Bytes descriptor = Parse(kDeviceSddl);
    EXPECT_EQ(descriptor, kDeviceDescriptor);
    EXPECT_EQ(RtlLengthSecurityDescriptor(descriptor.data()), 112u);
    EXPECT_TRUE(RtlValidRelativeSecurityDescriptor(descriptor.data(), ULONG(descriptor.size()), DACL_SECURITY_INFORMATION));

    // Mapped with the file mapping, as a device stores it.
    BOOLEAN present = FALSE;
    BOOLEAN defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_EQ(RtlGetDaclSecurityDescriptor(descriptor.data(), &present, &dacl, &defaulted), STATUS_SUCCESS);
    ASSERT_TRUE(present);
    EXPECT_FALSE(defaulted);
    // These are the GenericRead, GenericWrite, GenericExecute and GenericAll values of the file
    // mapping, ORed as each entry asks. For example, GRGWGX is 0x120089 | 0x120116 | 0x1200A0 =
    // 0x1201BF, and GRGX is 0x120089 | 0x1200A0 = 0x1200A9.
    const ACCESS_MASK mapped[] = {0x001F01FF, 0x001201BF, 0x001201BF, 0x001200A9};
    // The first entry follows the 8-byte ACL header. Each later entry starts where the previous
    // one ended. An allow entry is 8 bytes plus its SID: 20 for a one-sub-authority SID and 24 for
    // BA's two. That gives 8, 28, 52, 72.
    const ULONG offsets[] = {8, 28, 52, 72};
    for (ULONG i = 0; i < 4; i++) {
        PVOID ace = nullptr;
        ASSERT_EQ(RtlGetAce(dacl, i, &ace), STATUS_SUCCESS);
        EXPECT_EQ(static_cast<UCHAR*>(ace) - reinterpret_cast<UCHAR*>(dacl), ptrdiff_t(offsets[i]));
        ACCESS_MASK mask = static_cast<PACCESS_ALLOWED_ACE>(ace)->Mask;
        // The stored masks hold generic bits. Mapping them through the file mapping yields the
        // specific rights a file object would check.
        RtlMapGenericMask(&mask, IoGetFileObjectGenericMapping());
        EXPECT_EQ(mask, mapped[i]) << "ACE " << i;
    }
}

// Each string must read back in canonical form and carry the expected control word. Its parts must
// sit back to back, and the canonical form must parse to identical bytes.
TEST_F(SecurityTest, StringsParseToTheirPartsInWindowsOrder) {
    struct Case {
        std::u16string_view Sddl;
        std::string Expected;  // read back, canonical
        // Control words combine 0x8000 for self-relative with the present and inheritance bits.
        // For example, 0x8004 adds DACL present, and 0x9404 further adds DACL protected (0x1000)
        // and auto-inherited (0x0400).
        USHORT Control;
    };
    // Canonical output spells aliases as numeric SIDs and rights as a hex mask. Flags come out in
    // a fixed order, so IONP reads back as NPIO. An authority above 32 bits stays in hex, and a
    // sub-authority may reach 4294967295.
    const Case cases[] = {
        {u"O:BAG:SYD:(A;OICI;FA;;;S-1-5-21-1-2-3-1001)",
         "O:S-1-5-32-544G:S-1-5-18D:(A;OICI;0x1f01ff;;;S-1-5-21-1-2-3-1001)", 0x8004},
        {u"D:PAI(D;;0x120089;;;WD)(A;IONP;GR;;;CO)",
         "D:PAI(D;;0x120089;;;S-1-1-0)(A;NPIO;0x80000000;;;S-1-3-0)", 0x9404},
        {u"D:", "D:", 0x8004},
        {u"D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL", 0x8004},
        {u"G:S-1-5-32-545", "G:S-1-5-32-545", 0x8000},
        // Position decides: RC and WD are rights in the third field, SIDs in the last.
        {u"D:(A;;RCWD;;;RC)(A;;WDRC;;;WD)", "D:(A;;0x60000;;;S-1-5-12)(A;;0x60000;;;S-1-1-0)", 0x8004},
        {u"D:AR(A;ID;SDWO;;;AU)S:P(AU;SAFA;FA;;;WD)",
         "D:AR(A;ID;0x90000;;;S-1-5-11)S:P(AU;SAFA;0x1f01ff;;;S-1-1-0)", 0xA114},
        {u"D:(A;;GXFXFR;;;S-1-0x123456789ABC-0-4294967295)",
         "D:(A;;0x201200a9;;;S-1-0x123456789ABC-0-4294967295)", 0x8004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Sddl.begin(), c.Sddl.end()));
        Bytes descriptor = Parse(c.Sddl);
        // The header is read below, so a short result must stop the case before the cast.
        ASSERT_GE(descriptor.size(), sizeof(SECURITY_DESCRIPTOR_RELATIVE));
        EXPECT_EQ(platform::security::ToSddl(descriptor), c.Expected);
        auto* header = reinterpret_cast<PISECURITY_DESCRIPTOR_RELATIVE>(descriptor.data());
        EXPECT_EQ(header->Control, c.Control);
        // Parts follow the header in the order SACL, DACL, owner, group, each where the last ended.
        ULONG expected = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
        // A zero offset means the part is absent and adds no bytes. For "G:S-1-5-32-545", only the
        // group is present: it sits at 20 with 16 bytes, so the running end becomes 36, matching
        // the buffer size.
        for (ULONG offset : {header->Sacl, header->Dacl, header->Owner, header->Group}) {
            if (offset != 0) {
                EXPECT_EQ(offset, expected);
                // ACL parts advance by their own AclSize, and SIDs by their length. An offset can
                // only equal Sacl or Dacl when it is an ACL, because parts never share a start.
                expected += offset == header->Sacl || offset == header->Dacl
                                ? reinterpret_cast<PACL>(descriptor.data() + offset)->AclSize
                                : RtlLengthSid(descriptor.data() + offset);
            }
        }
        EXPECT_EQ(expected, descriptor.size());
        EXPECT_EQ(RtlLengthSecurityDescriptor(descriptor.data()), descriptor.size());
        // The canonical form reads back to the same bytes.
        std::u16string canonical(c.Expected.begin(), c.Expected.end());
        // Parsing the canonical text must reproduce the bytes exactly, so the output loses no
        // information.
        EXPECT_EQ(Parse(canonical), descriptor);
    }
}

TEST_F(SecurityTest, MalformedStringsAreRefusedWithoutReadingPastThem) {
    // The cases cover these failures: truncated or extra text, unknown aliases and entry types, an
    // audit entry in a DACL, an allow entry in a SACL, and an audit flag on an allow entry. They
    // also include empty or bad rights, masks and sub-authorities beyond 32 bits, more than 15
    // sub-authorities, a lowercase alias, and a repeated part.
    const std::u16string_view cases[] = {
        u"",
        u"D",
        u"X:",
        u"D:(",
        u"D:(A;;GA;;;SY",
        u"D:(A;;GA;;SY)",
        u"D:(A;;GA;;;SY;)",
        u"D:(A;;GA;;;XX)",
        u"D:(X;;GA;;;SY)",
        u"D:(AU;;GA;;;SY)",
        u"S:(A;;GA;;;SY)",
        u"D:(A;;G;;;SY)",
        u"D:(A;;;;;SY)",
        u"D:(A;;0x;;;SY)",
        u"D:(A;;0x100000000;;;SY)",
        u"D:(A;;0x12G;;;SY)",
        u"D:(A;QQ;GA;;;SY)",
        u"D:(A;SA;GA;;;SY)",
        u"D:(A;;GA;guid;;SY)",
        u"D:(A;;GA;;;S-1-5-)",
        u"D:(A;;GA;;;S-2-5-18)",
        u"D:(A;;GA;;;S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16)",
        u"D:(A;;GA;;;S-1-5-4294967296)",
        u"D:(A;;GA;;;sy)",
        u"D:PX",
        u"D:(A;;GA;;;SY)junk",
        u"D:D:",
        u"O:",
        u"O:XXD:",
    };
    for (std::u16string_view sddl : cases) {
        SCOPED_TRACE(std::string(sddl.begin(), sddl.end()));
        // The text sits alone in an allocation of exactly its size: any read past it is caught.
        std::unique_ptr<char16_t[]> exact(new char16_t[sddl.size() == 0 ? 1 : sddl.size()]);
        std::copy(sddl.begin(), sddl.end(), exact.get());
        // The buffer starts non-empty so the test can show a refused string clears the output
        // rather than leaving stale bytes.
        Bytes descriptor = {1, 2, 3};
        EXPECT_EQ(platform::security::FromSddl(std::u16string_view(exact.get(), sddl.size()), &descriptor),
                  STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(descriptor.empty());
    }
}

TEST_F(SecurityTest, ValidityChecksStayInsideTheGivenLength) {
    // This string sets all four parts plus an allow entry, a deny entry and an audit entry, so
    // every cut length lands somewhere inside a real structure.
    Bytes full = Parse(u"O:BAG:SYD:AI(A;OICI;FA;;;WD)(D;;SD;;;AU)S:(AU;FA;GA;;;WD)");
    ASSERT_TRUE(RtlValidRelativeSecurityDescriptor(full.data(), ULONG(full.size()), 0));
    // Every shorter length is refused, read from an allocation of exactly that length.
    for (size_t length = 0; length < full.size(); length++) {
        std::unique_ptr<UCHAR[]> cut(new UCHAR[length == 0 ? 1 : length]);
        std::memcpy(cut.get(), full.data(), length);
        EXPECT_FALSE(RtlValidRelativeSecurityDescriptor(cut.get(), ULONG(length), 0)) << "length " << length;
    }
}

TEST_F(SecurityTest, ValidityFollowsTheStructure) {
    // "O:BAG:SYD:(A;;GA;;;WD)": header, DACL at 20 (8 + 20 bytes), owner at 48, group at 64.
    const Bytes base = Parse(u"O:BAG:SYD:(A;;GA;;;WD)");
    // The total is 20 header + 28 DACL + 16 owner + 12 group = 76.
    ASSERT_EQ(base.size(), 76u);
    struct Case {
        const char* What;
        // The byte indexes follow from the layout. Control is bytes 2–3, with self-relative in
        // byte 3 and DACL present in byte 2. The Dacl offset is at 16, the ACL's AclSize at 22,
        // and its first entry at 28, whose AceSize is at 30 and SID at 36. The owner SID is at 48
        // and the group SID at 64.
        size_t Offset;  // byte to change
        UCHAR Value;
        SECURITY_INFORMATION Required;
        bool Valid;
        bool PartsInside;  // the parts' own sizes stay inside the buffer (for the unbounded check)
    };
    // Some cases test edges of the buffer. Setting the owner offset to 76 points exactly at the
    // buffer's end. A group with two sub-authorities needs 16 bytes from 64, which runs to 80. An
    // entry size of 24 from 28 passes the ACL's end at 48.
    const Case cases[] = {
        {"unchanged", 0, 1, 0, true, true},
        {"owner, group and DACL required", 0, 1,
         OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, true, true},
        {"SACL required but absent", 0, 1, SACL_SECURITY_INFORMATION, false, true},
        {"descriptor revision 2", 0, 2, 0, false, true},
        {"not self-relative", 3, 0x00, 0, false, false},
        {"DACL not present", 2, 0x00, DACL_SECURITY_INFORMATION, false, true},
        {"DACL offset not aligned", 16, 21, 0, false, false},
        {"DACL offset outside", 16, 200, 0, false, false},
        {"owner offset outside", 4, 76, 0, false, false},
        {"owner SID revision 0", 48, 0, 0, false, true},
        {"owner SID with 16 sub-authorities", 49, 16, 0, false, true},
        {"group SID running past the end", 65, 2, 0, false, false},
        {"ACL revision 1", 20, 1, 0, false, true},
        {"ACL revision 5", 20, 5, 0, false, true},
        {"ACL size below its header", 22, 4, 0, false, true},
        {"ACL size past the end", 22, 96, 0, false, false},
        {"ACE count beyond the list", 24, 2, 0, false, true},
        {"ACE size not a multiple of 4", 30, 19, 0, false, true},
        {"ACE size past the list", 30, 24, 0, false, true},
        {"ACE SID revision 0", 36, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Bytes changed = base;
        changed[c.Offset] = c.Value;
        // Each case is copied into an allocation of its exact size, so any read past the
        // descriptor lands outside it.
        std::unique_ptr<UCHAR[]> exact(new UCHAR[changed.size()]);
        std::memcpy(exact.get(), changed.data(), changed.size());
        EXPECT_EQ(RtlValidRelativeSecurityDescriptor(exact.get(), ULONG(changed.size()), c.Required), c.Valid);
        // The unbounded check, which trusts the parts' sizes, agrees on the structure.
        if (c.PartsInside) {
            // The unbounded check takes no required parts. Cases that fail only because a part is
            // required are therefore structurally sound and must pass it.
            EXPECT_EQ(RtlValidSecurityDescriptor(exact.get()), c.Valid || c.Required != 0);
        }
    }
}

TEST_F(SecurityTest, AbsoluteDescriptorsBuildAndBecomeSelfRelative) {
    Bytes owner = platform::security::Sid("BA");
    Bytes group = platform::security::Sid("SY");
    Bytes world = platform::security::Sid("WD");
    alignas(8) UCHAR aclBuffer[64];
    auto* acl = reinterpret_cast<PACL>(aclBuffer);
    // 28 bytes fit the 8-byte header plus exactly one allow entry for WD: 8 + 12 = 20 bytes. A
    // second entry must be refused as over the allotted space.
    ASSERT_EQ(RtlCreateAcl(acl, 28, ACL_REVISION), STATUS_SUCCESS);
    ASSERT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, world.data()), STATUS_SUCCESS);
    EXPECT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, READ_CONTROL, world.data()), STATUS_ALLOTTED_SPACE_EXCEEDED);
    EXPECT_TRUE(RtlValidAcl(acl));

    SECURITY_DESCRIPTOR absolute;
    // Only SECURITY_DESCRIPTOR_REVISION is accepted. Revision 2 fails before the descriptor is
    // used.
    EXPECT_EQ(RtlCreateSecurityDescriptor(&absolute, 2), STATUS_UNKNOWN_REVISION);
    ASSERT_EQ(RtlCreateSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    ASSERT_EQ(RtlSetOwnerSecurityDescriptor(&absolute, owner.data(), FALSE), STATUS_SUCCESS);
    ASSERT_EQ(RtlSetGroupSecurityDescriptor(&absolute, group.data(), FALSE), STATUS_SUCCESS);
    ASSERT_EQ(RtlSetDaclSecurityDescriptor(&absolute, TRUE, acl, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(RtlValidSecurityDescriptor(&absolute));
    // Sizes summed: 40 + 28 + 16 + 12.
    EXPECT_EQ(RtlLengthSecurityDescriptor(&absolute), 96u);

    ULONG length = 0;
    // A null buffer with length 0 reports STATUS_BUFFER_TOO_SMALL and writes the needed size. That
    // size is 20 + 28 + 16 + 12 = 76, since the pointers become 32-bit offsets in a 20-byte
    // header.
    EXPECT_EQ(RtlAbsoluteToSelfRelativeSD(&absolute, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(length, 76u);
    Bytes relative(length);
    ASSERT_EQ(RtlAbsoluteToSelfRelativeSD(&absolute, relative.data(), &length), STATUS_SUCCESS);
    EXPECT_EQ(relative, Parse(u"O:BAG:SYD:(A;;FA;;;WD)"));
    // A descriptor that is already self-relative is refused as a source for conversion. The setter
    // is refused too, since a relative descriptor holds offsets and cannot store a pointer.
    EXPECT_EQ(RtlAbsoluteToSelfRelativeSD(relative.data(), nullptr, &length), STATUS_BAD_DESCRIPTOR_FORMAT);
    EXPECT_EQ(RtlSetDaclSecurityDescriptor(relative.data(), TRUE, acl, FALSE), STATUS_INVALID_SECURITY_DESCR);

    PSID found = nullptr;
    BOOLEAN defaulted = TRUE;
    // The getters resolve the relative offsets back into pointers. The defaulted flag starts TRUE
    // to prove it is written.
    ASSERT_EQ(RtlGetOwnerSecurityDescriptor(relative.data(), &found, &defaulted), STATUS_SUCCESS);
    EXPECT_TRUE(RtlEqualSid(found, owner.data()));
    EXPECT_FALSE(defaulted);
    ASSERT_EQ(RtlGetGroupSecurityDescriptor(relative.data(), &found, &defaulted), STATUS_SUCCESS);
    EXPECT_TRUE(RtlEqualSid(found, group.data()));
}

TEST_F(SecurityTest, SidsFromAliasesAndText) {
    struct Case {
        const char* Text;
        Bytes Expected;
    };
    const Case cases[] = {
        {"SY", {0x01, 0x01, 0, 0, 0, 0, 0, 0x05, 0x12, 0, 0, 0}},
        {"BA", {0x01, 0x02, 0, 0, 0, 0, 0, 0x05, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0}},
        {"WD", {0x01, 0x01, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0}},
        {"RC", {0x01, 0x01, 0, 0, 0, 0, 0, 0x05, 0x0C, 0, 0, 0}},
        {"S-1-5-32-545", {0x01, 0x02, 0, 0, 0, 0, 0, 0x05, 0x20, 0, 0, 0, 0x21, 0x02, 0, 0}},
        {"S-1-0x010203040506-7", {0x01, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        Bytes sid = platform::security::Sid(c.Text);
        EXPECT_EQ(sid, c.Expected);
        ASSERT_FALSE(sid.empty());
        EXPECT_TRUE(RtlValidSid(sid.data()));
        EXPECT_EQ(RtlLengthSid(sid.data()), sid.size());
        // Turning the SID to text and back must give the same bytes. This covers aliases, whose
        // text form is numeric.
        EXPECT_EQ(platform::security::Sid(platform::security::SidString(sid.data())), sid);
        Bytes copy(sid.size());
        // RtlCopySid must refuse a buffer one byte short of the SID's length, then succeed at the
        // exact length.
        EXPECT_EQ(RtlCopySid(ULONG(copy.size() - 1), copy.data(), sid.data()), STATUS_BUFFER_TOO_SMALL);
        ASSERT_EQ(RtlCopySid(ULONG(copy.size()), copy.data(), sid.data()), STATUS_SUCCESS);
        EXPECT_TRUE(RtlEqualSid(copy.data(), sid.data()));
    }
    Bytes users = platform::security::Sid("BU");
    Bytes administrators = platform::security::Sid("BA");
    EXPECT_FALSE(RtlEqualSid(users.data(), administrators.data()));
    EXPECT_EQ(platform::security::SidString(administrators.data()), "S-1-5-32-544");
}

// The fixed mapping values are the ones the device-string test relies on when it maps the ACE
// masks.
TEST_F(SecurityTest, GenericRightsMapToTheFileRights) {
    const GENERIC_MAPPING* file = IoGetFileObjectGenericMapping();
    EXPECT_EQ(file->GenericRead, 0x00120089u);
    EXPECT_EQ(file->GenericWrite, 0x00120116u);
    EXPECT_EQ(file->GenericExecute, 0x001200A0u);
    EXPECT_EQ(file->GenericAll, 0x001F01FFu);
    struct Case {
        ACCESS_MASK In;
        ACCESS_MASK Out;
    };
    const Case cases[] = {
        {GENERIC_ALL, 0x001F01FF},
        {GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE, 0x001201BF},
        {GENERIC_READ | GENERIC_EXECUTE, 0x001200A9},
        {GENERIC_READ | DELETE | ACCESS_SYSTEM_SECURITY, 0x01130089},
        {FILE_READ_DATA | MAXIMUM_ALLOWED, FILE_READ_DATA | MAXIMUM_ALLOWED},
        {0, 0},
    };
    for (const Case& c : cases) {
        ACCESS_MASK mask = c.In;
        RtlMapGenericMask(&mask, file);
        EXPECT_EQ(mask, c.Out) << std::hex << c.In;
    }
}

}  // namespace
