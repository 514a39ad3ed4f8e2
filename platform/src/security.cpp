// Security descriptors, ACLs and SIDs: the run-time library routines, bounded structural
// checks, taking descriptors apart and joining them in the order Windows writes them, generic
// mappings, and the descriptor strings (SDDL) that drivers and tests write.
//
// Every check reads only inside the bounds it is given: a self-relative descriptor of a stated
// length is never read past that length, and a SID or ACL never past its own declared size.

#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "iop.h"
#include "sep.h"

namespace platform::se {
namespace {

// Raw descriptor bytes go through Split or SplitRelative into a Descriptor of owned byte vectors,
// and Join writes such a Descriptor back out as one self-relative block, so the Rtl routines, the
// SDDL parser and ToSddl all meet in that one form. The memcpy readers and writers let any field
// be read or written at any byte offset, in the machine's own byte order. ValidSidIn and
// ValidAclIn run before any walk over ACEs, and MapAcl, AcesOf, AddAce and RtlGetAce rely on that
// check to stay inside each ACL. SDDL text is parsed into ACE lists and built into ACLs, and
// ToSddl turns a joined descriptor back into text.
USHORT Read16(const UCHAR* p) {
    USHORT value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

ULONG Read32(const UCHAR* p) {
    ULONG value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

void Write16(UCHAR* p, USHORT value) {
    std::memcpy(p, &value, sizeof(value));
}

void Write32(UCHAR* p, ULONG value) {
    std::memcpy(p, &value, sizeof(value));
}

// The offsets 4, 8, 12 and 16 used below for the owner, group, SACL and DACL fields, and 8 for an
// ACE's SID, all depend on these sizes, so the asserts stop a build whose header layouts differ.
constexpr size_t kRelativeHeader = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
constexpr size_t kAbsoluteHeader = sizeof(SECURITY_DESCRIPTOR);
static_assert(kRelativeHeader == 20 && kAbsoluteHeader == 40);
static_assert(sizeof(ACL) == 8 && sizeof(ACE_HEADER) == 4 && sizeof(ACCESS_ALLOWED_ACE) == 12);
static_assert(sizeof(SID) == 12 && sizeof(GENERIC_MAPPING) == 16);

// These are the types whose body is a 4-byte mask followed by a SID at offset 8. Only these get
// their SID checked, mapped or listed; other ACE types are stepped over by size alone.
bool HasSid(UCHAR aceType) {
    return aceType == ACCESS_ALLOWED_ACE_TYPE || aceType == ACCESS_DENIED_ACE_TYPE ||
           aceType == SYSTEM_AUDIT_ACE_TYPE || aceType == SYSTEM_ALARM_ACE_TYPE ||
           aceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE;
}

// Rounds up to the next multiple of 4, e.g. 13 becomes 16 and 12 stays 12, so each part of a
// joined descriptor starts on a 4-byte boundary.
size_t Round4(size_t n) {
    return (n + 3) & ~size_t(3);
}

// Reads a SID or an ACL at `p` whose size is only known after its header is read: checks the
// header's range, then the whole part's range.
bool ReadSid(const UCHAR* p, const ReadCheck& check, Bytes* out) {
    if (check && !check(p, 8)) {
        return false;
    }
    if (p[0] != SID_REVISION || p[1] > SID_MAX_SUB_AUTHORITIES) {
        out->assign(p, p + 8);  // invalid; the caller's check refuses it
        return true;
    }
    // Eight header bytes (revision, count, six authority bytes) plus four per sub-authority, so a
    // count of 2 gives 16.
    size_t size = 8 + 4 * size_t(p[1]);
    if (check && !check(p, size)) {
        return false;
    }
    out->assign(p, p + size);
    return true;
}

bool ReadAcl(const UCHAR* p, const ReadCheck& check, Bytes* out) {
    if (check && !check(p, sizeof(ACL))) {
        return false;
    }
    // AclSize sits at bytes 2-3 and alone decides how many bytes are copied; AceCount is not
    // consulted here.
    size_t size = Read16(p + 2);
    if (size < sizeof(ACL)) {
        out->assign(p, p + sizeof(ACL));  // invalid; the caller's check refuses it
        return true;
    }
    if (check && !check(p, size)) {
        return false;
    }
    out->assign(p, p + size);
    return true;
}

// The SID's own length must equal the vector's, so bytes after the last sub-authority make it
// invalid. An empty vector is refused before any read.
bool ValidSidBytes(const Bytes& sid) {
    size_t size = 0;
    return !sid.empty() && ValidSidIn(sid.data(), sid.size(), 0, &size) && size == sid.size();
}

// Checked against the vector's length, so a declared AclSize larger than the bytes held fails,
// while extra bytes after AclSize pass.
bool ValidAclBytes(const Bytes& acl) {
    return ValidAclIn(acl.data(), acl.size(), 0);
}

}  // namespace

// Checks the SID at base+offset within length bytes and reports its byte size through size, which
// is written only on success.
bool ValidSidIn(const UCHAR* base, size_t length, size_t offset, size_t* size) {
    // Testing offset > length first keeps length - offset from wrapping around when the offset
    // lies past the end.
    if (offset > length || length - offset < 8) {
        return false;
    }
    const UCHAR* sid = base + offset;
    if (sid[0] != SID_REVISION || sid[1] > SID_MAX_SUB_AUTHORITIES) {
        return false;
    }
    size_t needed = 8 + 4 * size_t(sid[1]);
    if (length - offset < needed) {
        return false;
    }
    *size = needed;
    return true;
}

// Accepts an ACL whose revision is in range, whose AclSize is a multiple of 4 that fits in the
// given length, and whose AceCount ACEs each fit inside AclSize. Bytes after the last ACE are
// allowed as free space.
bool ValidAclIn(const UCHAR* base, size_t length, size_t offset) {
    if (offset > length || length - offset < sizeof(ACL)) {
        return false;
    }
    const UCHAR* acl = base + offset;
    if (acl[0] < MIN_ACL_REVISION || acl[0] > MAX_ACL_REVISION) {
        return false;
    }
    size_t size = Read16(acl + 2);
    size_t count = Read16(acl + 4);
    if (size < sizeof(ACL) || size > length - offset || size % 4 != 0) {
        return false;
    }
    size_t position = sizeof(ACL);
    // Walks exactly AceCount entries by each ACE's declared size. Position never passes size,
    // because each aceSize is at most size - position, so the subtractions cannot wrap.
    for (size_t i = 0; i < count; i++) {
        if (size - position < sizeof(ACE_HEADER)) {
            return false;
        }
        size_t aceSize = Read16(acl + position + 2);
        if (aceSize < sizeof(ACE_HEADER) || aceSize % 4 != 0 || aceSize > size - position) {
            return false;
        }
        if (HasSid(acl[position])) {
            size_t sidSize = 0;
            // A SID-bearing ACE needs its 8-byte prefix plus at least an 8-byte SID header. The
            // SID is checked against the ACE's own size rather than the ACL's, so it cannot spill
            // into the next ACE; e.g. a 20-byte ACE holds a SID of at most 12 bytes.
            if (aceSize < 8 + 8 || !ValidSidIn(acl + position, aceSize, 8, &sidSize)) {
                return false;
            }
        }
        position += aceSize;
    }
    return true;
}

// Splits a self-relative descriptor held in length bytes into owned copies. Each part is read only
// after ValidSidIn or ValidAclIn has bounded it by length, and out is left untouched on failure.
bool SplitRelative(const void* descriptor, size_t length, Descriptor* out) {
    auto* base = static_cast<const UCHAR*>(descriptor);
    if (descriptor == nullptr || length < kRelativeHeader) {
        return false;
    }
    USHORT control = Read16(base + 2);
    if (base[0] != SECURITY_DESCRIPTOR_REVISION || (control & SE_SELF_RELATIVE) == 0) {
        return false;
    }
    Descriptor parts;
    // The self-relative bit is dropped so the parts describe content only; Join sets it again.
    parts.Control = control & ~SE_SELF_RELATIVE;
    auto sid = [&](size_t offset, Bytes* bytes) {
        // An offset of 0 means the part is absent, and its vector stays empty.
        if (offset == 0) {
            return true;
        }
        size_t size = 0;
        // Offsets must be 4-aligned, the same boundaries Join writes.
        if (offset % 4 != 0 || !ValidSidIn(base, length, offset, &size)) {
            return false;
        }
        bytes->assign(base + offset, base + offset + size);
        return true;
    };
    auto acl = [&](bool present, size_t offset, Bytes* bytes) {
        // An ACL whose present bit is clear is ignored even with a nonzero offset. A present ACL
        // with offset 0 is a NULL ACL and stays empty.
        if (!present || offset == 0) {
            return true;
        }
        if (offset % 4 != 0 || !ValidAclIn(base, length, offset)) {
            return false;
        }
        bytes->assign(base + offset, base + offset + Read16(base + offset + 2));
        return true;
    };
    if (!sid(Read32(base + 4), &parts.Owner) || !sid(Read32(base + 8), &parts.Group) ||
        !acl(parts.SaclPresent(), Read32(base + 12), &parts.Sacl) ||
        !acl(parts.DaclPresent(), Read32(base + 16), &parts.Dacl)) {
        return false;
    }
    *out = std::move(parts);
    return true;
}

// Splits either descriptor format. When check is given, it is called on each range before that
// range is read, and a refusal yields STATUS_ACCESS_VIOLATION; without it, the caller vouches that
// every part pointed to is readable. Parts whose copied bytes break the SID or ACL rules yield
// STATUS_INVALID_SECURITY_DESCR.
NTSTATUS Split(const void* descriptor, Descriptor* out, const ReadCheck& check) {
    auto* base = static_cast<const UCHAR*>(descriptor);
    if (descriptor == nullptr) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    if (check && !check(base, kRelativeHeader)) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (base[0] != SECURITY_DESCRIPTOR_REVISION) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    // Revision and control sit at the same place in both formats, so they are read before it is
    // known which format this is.
    USHORT control = Read16(base + 2);
    Descriptor parts;
    parts.Control = control & ~SE_SELF_RELATIVE;
    const UCHAR* owner = nullptr;
    const UCHAR* group = nullptr;
    const UCHAR* sacl = nullptr;
    const UCHAR* dacl = nullptr;
    if (control & SE_SELF_RELATIVE) {
        // Self-relative offsets count from the start of the descriptor. Only the 20-byte header
        // has been range-checked so far; each part is checked as ReadSid or ReadAcl reads it.
        auto at = [&](size_t field) -> const UCHAR* {
            ULONG offset = Read32(base + field);
            return offset == 0 ? nullptr : base + offset;
        };
        owner = at(4);
        group = at(8);
        sacl = at(12);
        dacl = at(16);
    } else {
        // The absolute form holds pointers, so the full 40-byte header must be readable before
        // they are loaded.
        if (check && !check(base, kAbsoluteHeader)) {
            return STATUS_ACCESS_VIOLATION;
        }
        auto* absolute = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
        owner = static_cast<const UCHAR*>(absolute->Owner);
        group = static_cast<const UCHAR*>(absolute->Group);
        sacl = reinterpret_cast<const UCHAR*>(absolute->Sacl);
        dacl = reinterpret_cast<const UCHAR*>(absolute->Dacl);
    }
    // Copying comes before validating, so a range the check refuses reports an access violation,
    // while readable but malformed bytes go on to the next test.
    if ((owner != nullptr && !ReadSid(owner, check, &parts.Owner)) ||
        (group != nullptr && !ReadSid(group, check, &parts.Group)) ||
        (parts.SaclPresent() && sacl != nullptr && !ReadAcl(sacl, check, &parts.Sacl)) ||
        (parts.DaclPresent() && dacl != nullptr && !ReadAcl(dacl, check, &parts.Dacl))) {
        return STATUS_ACCESS_VIOLATION;
    }
    // Owner and group are tested by their pointers, since a present SID always yields at least 8
    // copied bytes. ACLs are tested by their bytes, so a present NULL ACL passes untouched.
    if ((owner != nullptr && !ValidSidBytes(parts.Owner)) || (group != nullptr && !ValidSidBytes(parts.Group)) ||
        (!parts.Sacl.empty() && !ValidAclBytes(parts.Sacl)) || (!parts.Dacl.empty() && !ValidAclBytes(parts.Dacl))) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    *out = std::move(parts);
    return STATUS_SUCCESS;
}

// This must add the same rounded sizes that Join places, since Join sizes its buffer from it.
// Absent or empty parts add 0.
size_t JoinedLength(const Descriptor& d) {
    size_t length = kRelativeHeader;
    if (d.SaclPresent()) {
        length += Round4(d.Sacl.size());
    }
    if (d.DaclPresent()) {
        length += Round4(d.Dacl.size());
    }
    return length + Round4(d.Owner.size()) + Round4(d.Group.size());
}

// Writes a zeroed 20-byte header, then the SACL, DACL, owner and group, each at a 4-aligned offset
// recorded in its header field, with padding left as zeros. E.g. a 28-byte DACL, a 12-byte owner
// and a 16-byte group give 76 bytes, with offsets 20, 48 and 60 and a SACL offset of 0.
Bytes Join(const Descriptor& d) {
    Bytes out(JoinedLength(d), 0);
    out[0] = SECURITY_DESCRIPTOR_REVISION;
    Write16(out.data() + 2, USHORT(d.Control | SE_SELF_RELATIVE));
    size_t position = kRelativeHeader;
    auto place = [&](const Bytes& part, size_t field) {
        // An empty part leaves its offset at 0, which readers take as absent; for a present ACL
        // that means a NULL ACL.
        if (part.empty()) {
            return;
        }
        std::memcpy(out.data() + position, part.data(), part.size());
        Write32(out.data() + field, ULONG(position));
        position += Round4(part.size());
    };
    if (d.SaclPresent()) {
        place(d.Sacl, 12);
    }
    if (d.DaclPresent()) {
        place(d.Dacl, 16);
    }
    place(d.Owner, 4);
    place(d.Group, 8);
    return out;
}

// Replaces the generic bits in each ACE's mask in place, through RtlMapGenericMask. An invalid ACL
// is left unchanged, and that validation is what keeps the walk by ACE sizes inside the vector.
void MapAcl(Bytes& acl, const GENERIC_MAPPING& mapping) {
    if (!ValidAclBytes(acl)) {
        return;
    }
    size_t count = Read16(acl.data() + 4);
    size_t position = sizeof(ACL);
    for (size_t i = 0; i < count; i++) {
        UCHAR* ace = acl.data() + position;
        // Inherit-only ACEs and ACEs without a mask-and-SID body keep their masks as they are.
        if (HasSid(ace[0]) && (ace[1] & INHERIT_ONLY_ACE) == 0) {
            ACCESS_MASK mask = Read32(ace + 4);
            RtlMapGenericMask(&mask, &mapping);
            Write32(ace + 4, mask);
        }
        position += Read16(ace + 2);
    }
}

// Lays the given ACEs back to back, each 8 bytes plus its SID. Sizes are stored as 16-bit values
// with no limit check here, so callers keep the total within MAXUSHORT, as ParseSddl does. With
// SIDs of 8+4n bytes, every ACE size stays a multiple of 4.
Bytes BuildAcl(const std::vector<Ace>& aces, UCHAR revision) {
    size_t size = sizeof(ACL);
    for (const Ace& ace : aces) {
        size += 8 + ace.Sid.size();
    }
    Bytes acl(size, 0);
    acl[0] = revision;
    Write16(acl.data() + 2, USHORT(size));
    Write16(acl.data() + 4, USHORT(aces.size()));
    size_t position = sizeof(ACL);
    for (const Ace& ace : aces) {
        UCHAR* p = acl.data() + position;
        p[0] = ace.Type;
        p[1] = ace.Flags;
        Write16(p + 2, USHORT(8 + ace.Sid.size()));
        Write32(p + 4, ace.Mask);
        std::memcpy(p + 8, ace.Sid.data(), ace.Sid.size());
        position += 8 + ace.Sid.size();
    }
    return acl;
}

// Lists the SID-bearing ACEs of a valid ACL in order, skipping other types. An invalid ACL yields
// an empty list.
std::vector<Ace> AcesOf(const Bytes& acl) {
    std::vector<Ace> aces;
    if (!ValidAclBytes(acl)) {
        return aces;
    }
    size_t count = Read16(acl.data() + 4);
    size_t position = sizeof(ACL);
    for (size_t i = 0; i < count; i++) {
        const UCHAR* ace = acl.data() + position;
        if (HasSid(ace[0])) {
            const UCHAR* sid = ace + 8;
            // The SID length comes from its count byte, which ValidAclBytes has already bounded
            // inside the ACE.
            aces.push_back(Ace{ace[0], ace[1], Read32(ace + 4), Bytes(sid, sid + 8 + 4 * size_t(sid[1]))});
        }
        position += Read16(ace + 2);
    }
    return aces;
}

// ---------------------------------------------------------------------------------------------
// SIDs as text

namespace {

// Name holds two letters plus a terminator, so it compares as a string.
struct Alias {
    char16_t Name[3];
    const char16_t* Sid;
};

// Each target is a full S-1- string, so SidFromText resolves an alias with a single recursive
// call.
constexpr Alias kAliases[] = {
    {u"SY", u"S-1-5-18"},     {u"BA", u"S-1-5-32-544"}, {u"BU", u"S-1-5-32-545"}, {u"BG", u"S-1-5-32-546"},
    {u"WD", u"S-1-1-0"},      {u"RC", u"S-1-5-12"},     {u"AU", u"S-1-5-11"},     {u"LS", u"S-1-5-19"},
    {u"NS", u"S-1-5-20"},     {u"IU", u"S-1-5-4"},      {u"AN", u"S-1-5-7"},      {u"CO", u"S-1-3-0"},
    {u"CG", u"S-1-3-1"},
};

bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// Gives the value of one hex digit in either case, or -1 for any other character.
int HexDigit(char16_t c) {
    if (IsDigit(c)) {
        return c - u'0';
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    return -1;
}

// A decimal number of at most `maximum`, or a 0x hexadecimal one when `hex` allows it.
bool Number(std::u16string_view text, uint64_t maximum, bool hex, uint64_t* value) {
    uint64_t result = 0;
    // The hex form needs at least one digit after 0x. A bare "0x" falls to the decimal branch and
    // fails on the x.
    if (hex && text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        for (char16_t c : text.substr(2)) {
            int digit = HexDigit(c);
            // Refusing once result exceeds maximum>>4 keeps the shift from losing high bits. The
            // final test below catches a last digit that still overshoots.
            if (digit < 0 || result > (maximum >> 4)) {
                return false;
            }
            result = (result << 4) | uint64_t(digit);
        }
    } else {
        if (text.empty()) {
            return false;
        }
        for (char16_t c : text) {
            // Stops before result*10+digit can pass maximum. For maximum 0xFFFFFFFF, "4294967295"
            // reaches 429496729 before its last digit, which is not above (4294967295-5)/10 =
            // 429496729, so it passes. For "4294967296" the bound is (4294967295-6)/10 =
            // 429496728, so it is refused.
            if (!IsDigit(c) || result > (maximum - (c - u'0')) / 10) {
                return false;
            }
            result = result * 10 + (c - u'0');
        }
    }
    if (result > maximum) {
        return false;
    }
    *value = result;
    return true;
}

}  // namespace

// Parses an alias or an S-1-authority[-sub...] string into SID bytes, and returns an empty vector
// for anything malformed. E.g. "S-1-5-18" gives 12 bytes: the revision, a count of 1, authority
// bytes 00 00 00 00 00 05, then 18 as a 32-bit value.
Bytes SidFromText(std::u16string_view text) {
    for (const Alias& alias : kAliases) {
        if (text == alias.Name) {
            return SidFromText(alias.Sid);
        }
    }
    if (text.size() < 4 || text.substr(0, 4) != u"S-1-") {
        return {};
    }
    std::vector<std::u16string_view> fields;
    std::u16string_view rest = text.substr(4);
    // Splits on every dash. An empty field, such as from "S-1-5--1" or a trailing dash, later
    // fails Number.
    for (;;) {
        size_t dash = rest.find(u'-');
        fields.push_back(rest.substr(0, dash));
        if (dash == rest.npos) {
            break;
        }
        rest = rest.substr(dash + 1);
    }
    // The first field is the authority and the rest are sub-authorities. fields is never empty, so
    // the subtraction cannot wrap.
    if (fields.size() - 1 > SID_MAX_SUB_AUTHORITIES) {
        return {};
    }
    uint64_t authority = 0;
    // The authority may be decimal or 0x hex, up to 48 bits.
    if (!Number(fields[0], 0xFFFFFFFFFFFFull, true, &authority)) {
        return {};
    }
    Bytes sid(8 + 4 * (fields.size() - 1), 0);
    sid[0] = SID_REVISION;
    sid[1] = UCHAR(fields.size() - 1);
    // The six authority bytes are stored most significant first, unlike the sub-authorities below,
    // which are written in native order.
    for (int i = 0; i < 6; i++) {
        sid[2 + i] = UCHAR(authority >> (8 * (5 - i)));
    }
    for (size_t i = 1; i < fields.size(); i++) {
        uint64_t sub = 0;
        if (!Number(fields[i], 0xFFFFFFFFull, false, &sub)) {
            return {};
        }
        Write32(sid.data() + 8 + 4 * (i - 1), ULONG(sub));
    }
    return sid;
}

// Formats a SID as S-revision-authority-sub...; it reads the count byte and that many
// sub-authorities with no bounds, so sid must point to a complete SID. Authorities that fit in 32
// bits print in decimal and larger ones as 12 hex digits, both forms SidFromText accepts.
std::string SidText(const UCHAR* sid) {
    uint64_t authority = 0;
    for (int i = 0; i < 6; i++) {
        authority = (authority << 8) | sid[2 + i];
    }
    std::string text = "S-" + std::to_string(sid[0]) + "-";
    if (authority >> 32 != 0) {
        char hex[20];
        std::snprintf(hex, sizeof(hex), "0x%012llX", static_cast<unsigned long long>(authority));
        text += hex;
    } else {
        text += std::to_string(authority);
    }
    for (int i = 0; i < sid[1]; i++) {
        text += "-" + std::to_string(Read32(sid + 8 + 4 * i));
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// SDDL

namespace {

// Letters holds a two-letter SDDL code plus a terminator; Value holds the bits it stands for.
struct Code {
    char16_t Letters[3];
    ULONG Value;
};

// Codes ORs together every code in a string, so "GRGW" gives GENERIC_READ|GENERIC_WRITE.
constexpr Code kRights[] = {
    {u"GA", GENERIC_ALL},       {u"GR", GENERIC_READ},         {u"GW", GENERIC_WRITE},
    {u"GX", GENERIC_EXECUTE},   {u"RC", READ_CONTROL},         {u"SD", DELETE},
    {u"WD", WRITE_DAC},         {u"WO", WRITE_OWNER},          {u"FA", FILE_ALL_ACCESS},
    {u"FR", FILE_GENERIC_READ}, {u"FW", FILE_GENERIC_WRITE},   {u"FX", FILE_GENERIC_EXECUTE},
};

constexpr Code kAceFlags[] = {
    {u"OI", OBJECT_INHERIT_ACE}, {u"CI", CONTAINER_INHERIT_ACE}, {u"NP", NO_PROPAGATE_INHERIT_ACE},
    {u"IO", INHERIT_ONLY_ACE},   {u"ID", INHERITED_ACE},         {u"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
    {u"FA", FAILED_ACCESS_ACE_FLAG},
};

// Reads concatenated two-letter codes; false when a pair is unknown.
bool Codes(std::u16string_view text, const Code* table, size_t count, ULONG* value) {
    // Codes come in pairs, so an odd length is refused. An empty string passes with a value of 0.
    if (text.size() % 2 != 0) {
        return false;
    }
    ULONG result = 0;
    for (size_t i = 0; i < text.size(); i += 2) {
        std::u16string_view pair = text.substr(i, 2);
        bool known = false;
        for (size_t k = 0; k < count; k++) {
            if (pair == table[k].Letters) {
                result |= table[k].Value;
                known = true;
                break;
            }
        }
        if (!known) {
            return false;
        }
    }
    *value = result;
    return true;
}

// Parses the text between parentheses: six fields split on semicolons, namely type, flags, rights,
// two fields that must be empty, and the SID. A SACL accepts only AU and a DACL A or D; the device
// subset drops D and all flags.
bool ParseAce(std::u16string_view text, bool sacl, bool deviceSubset, Ace* ace) {
    std::u16string_view fields[6];
    size_t count = 0;
    for (;;) {
        size_t semicolon = text.find(u';');
        // Refused as soon as a seventh field begins, before anything past six is stored.
        if (count == 6) {
            return false;
        }
        fields[count++] = text.substr(0, semicolon);
        if (semicolon == text.npos) {
            break;
        }
        text = text.substr(semicolon + 1);
    }
    if (count != 6 || !fields[3].empty() || !fields[4].empty()) {
        return false;
    }
    if (fields[0] == u"A" && !sacl) {
        ace->Type = ACCESS_ALLOWED_ACE_TYPE;
    } else if (fields[0] == u"D" && !sacl && !deviceSubset) {
        ace->Type = ACCESS_DENIED_ACE_TYPE;
    } else if (fields[0] == u"AU" && sacl) {
        ace->Type = SYSTEM_AUDIT_ACE_TYPE;
    } else {
        return false;
    }
    ULONG flags = 0;
    // The success and failure audit flags are allowed only on audit ACEs.
    if (!Codes(fields[1], kAceFlags, std::size(kAceFlags), &flags) || (deviceSubset && flags != 0) ||
        ((flags & (SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG)) != 0 && ace->Type != SYSTEM_AUDIT_ACE_TYPE)) {
        return false;
    }
    ace->Flags = UCHAR(flags);
    std::u16string_view rights = fields[2];
    // Rights are either one 0x hex mask, as ToSddl writes them, or a string of codes. An empty
    // field is refused rather than taken as 0.
    if (rights.size() > 2 && rights[0] == u'0' && (rights[1] == u'x' || rights[1] == u'X')) {
        uint64_t mask = 0;
        if (!Number(rights, 0xFFFFFFFFull, true, &mask)) {
            return false;
        }
        ace->Mask = ACCESS_MASK(mask);
    } else if (rights.empty() || !Codes(rights, kRights, std::size(kRights), &ace->Mask)) {
        return false;
    }
    // An empty result from SidFromText means the SID text was not understood.
    ace->Sid = SidFromText(fields[5]);
    return !ace->Sid.empty();
}

// These are the four letters that may open an O:, G:, D: or S: section.
bool IsComponent(char16_t c) {
    return c == u'O' || c == u'G' || c == u'D' || c == u'S';
}

}  // namespace

// Parses one component at a time, each allowed once. O: and G: take a SID; D: and S: take optional
// P, AI and AR flags, then either NO_ACCESS_CONTROL or a run of (ACE) groups. With deviceSubset,
// only D: is allowed, it must appear, and its flags must be exactly P. Leftover text that does not
// start a new component gives STATUS_INVALID_PARAMETER, and out is written only on success.
NTSTATUS ParseSddl(std::u16string_view sddl, bool deviceSubset, Descriptor* out) {
    Descriptor result;
    bool seen[4] = {};
    size_t i = 0;
    const size_t n = sddl.size();
    if (n == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    while (i < n) {
        if (n - i < 2 || !IsComponent(sddl[i]) || sddl[i + 1] != u':') {
            return STATUS_INVALID_PARAMETER;
        }
        char16_t component = sddl[i];
        // Maps O, G, D and S to slots 0 to 3 in seen.
        size_t index = component == u'O' ? 0 : component == u'G' ? 1 : component == u'D' ? 2 : 3;
        if (seen[index] || (deviceSubset && component != u'D')) {
            return STATUS_INVALID_PARAMETER;
        }
        seen[index] = true;
        i += 2;
        if (component == u'O' || component == u'G') {
            // The SID runs to the next component ("X:") or to the end; SIDs hold no colon.
            size_t colon = sddl.find(u':', i);
            // colon - 1 is the letter of the next component. E.g. in "O:BAG:SY" the SID starts at
            // 2 and the next colon is at 5, so end is 4 and the SID text is "BA".
            size_t end = colon == sddl.npos ? n : colon - 1;
            if (end <= i) {
                return STATUS_INVALID_PARAMETER;
            }
            Bytes sid = SidFromText(sddl.substr(i, end - i));
            if (sid.empty()) {
                return STATUS_INVALID_PARAMETER;
            }
            (component == u'O' ? result.Owner : result.Group) = std::move(sid);
            i = end;
            continue;
        }
        bool sacl = component == u'S';
        SECURITY_DESCRIPTOR_CONTROL flags = 0;
        // The flags may come in any order and may repeat; a repeat only sets the same bit again.
        for (;;) {
            if (i < n && sddl[i] == u'P') {
                flags |= sacl ? SE_SACL_PROTECTED : SE_DACL_PROTECTED;
                i += 1;
            } else if (n - i >= 2 && sddl.substr(i, 2) == u"AI") {
                flags |= sacl ? SE_SACL_AUTO_INHERITED : SE_DACL_AUTO_INHERITED;
                i += 2;
            } else if (n - i >= 2 && sddl.substr(i, 2) == u"AR") {
                flags |= sacl ? SE_SACL_AUTO_INHERIT_REQ : SE_DACL_AUTO_INHERIT_REQ;
                i += 2;
            } else {
                break;
            }
        }
        // The device subset requires a protected DACL and allows no other control flag.
        if (deviceSubset && flags != SE_DACL_PROTECTED) {
            return STATUS_INVALID_PARAMETER;
        }
        constexpr std::u16string_view kNullAcl = u"NO_ACCESS_CONTROL";
        if (!deviceSubset && sddl.substr(i, kNullAcl.size()) == kNullAcl) {
            // Present, with no list: a NULL ACL.
            i += kNullAcl.size();
            result.Control |= flags | (sacl ? SE_SACL_PRESENT : SE_DACL_PRESENT);
            continue;
        }
        std::vector<Ace> aces;
        size_t size = sizeof(ACL);
        // Each ACE runs to the first closing parenthesis after it. A D: with no groups still
        // builds an empty 8-byte ACL, unlike NO_ACCESS_CONTROL.
        while (i < n && sddl[i] == u'(') {
            size_t close = sddl.find(u')', i);
            if (close == sddl.npos) {
                return STATUS_INVALID_PARAMETER;
            }
            Ace ace{};
            if (!ParseAce(sddl.substr(i + 1, close - i - 1), sacl, deviceSubset, &ace)) {
                return STATUS_INVALID_PARAMETER;
            }
            size += 8 + ace.Sid.size();
            // This is a running total of the ACL's size, refused once it passes the 16-bit AclSize
            // field, so BuildAcl's casts cannot truncate.
            if (size > MAXUSHORT) {
                return STATUS_INVALID_PARAMETER;
            }
            aces.push_back(std::move(ace));
            i = close + 1;
        }
        result.Control |= flags | (sacl ? SE_SACL_PRESENT : SE_DACL_PRESENT);
        (sacl ? result.Sacl : result.Dacl) = BuildAcl(aces);
    }
    // seen[2] is the D: slot.
    if (deviceSubset && !seen[2]) {
        return STATUS_INVALID_PARAMETER;
    }
    *out = std::move(result);
    return STATUS_SUCCESS;
}

}  // namespace platform::se

// ---------------------------------------------------------------------------------------------
// Tests' and tools' view

namespace platform::io {
// Field order is read, write, execute, all, as GENERIC_MAPPING lays them out; RtlMapGenericMask
// reads them by those names.
GENERIC_MAPPING FileGenericMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
}  // namespace platform::io

namespace platform::security {

// Parses full SDDL, not the device subset, and stores the joined self-relative bytes. The output
// is cleared first, so it is empty on any failure.
NTSTATUS FromSddl(std::u16string_view sddl, std::vector<UCHAR>* descriptor) {
    descriptor->clear();
    se::Descriptor parts;
    NTSTATUS status = se::ParseSddl(sddl, false, &parts);
    if (NT_SUCCESS(status)) {
        *descriptor = se::Join(parts);
    }
    return status;
}

// Renders a self-relative descriptor as SDDL in the order owner, group, DACL, SACL, or returns an
// empty string when SplitRelative refuses it. Each mask is written as 0x hex, and the two empty
// middle fields are kept in each ACE.
std::string ToSddl(const std::vector<UCHAR>& descriptor) {
    se::Descriptor parts;
    if (!se::SplitRelative(descriptor.data(), descriptor.size(), &parts)) {
        return {};
    }
    std::string text;
    if (!parts.Owner.empty()) {
        text += "O:" + se::SidText(parts.Owner.data());
    }
    if (!parts.Group.empty()) {
        text += "G:" + se::SidText(parts.Group.data());
    }
    // Writes one ACL section, with its P, AI and AR flags in a fixed order.
    auto acl = [&](bool sacl) {
        USHORT control = parts.Control;
        text += sacl ? "S:" : "D:";
        if (control & (sacl ? SE_SACL_PROTECTED : SE_DACL_PROTECTED)) {
            text += "P";
        }
        if (control & (sacl ? SE_SACL_AUTO_INHERITED : SE_DACL_AUTO_INHERITED)) {
            text += "AI";
        }
        if (control & (sacl ? SE_SACL_AUTO_INHERIT_REQ : SE_DACL_AUTO_INHERIT_REQ)) {
            text += "AR";
        }
        const se::Bytes& bytes = sacl ? parts.Sacl : parts.Dacl;
        // An ACL marked present but with no bytes is a NULL ACL and is written as
        // NO_ACCESS_CONTROL, which ParseSddl reads back as the same thing.
        if (bytes.empty()) {
            text += "NO_ACCESS_CONTROL";
            return;
        }
        // AcesOf yields only the five SID-bearing types, and each of them has a name in kTypes.
        for (const se::Ace& ace : se::AcesOf(bytes)) {
            static constexpr std::pair<UCHAR, const char*> kTypes[] = {
                {ACCESS_ALLOWED_ACE_TYPE, "A"}, {ACCESS_DENIED_ACE_TYPE, "D"}, {SYSTEM_AUDIT_ACE_TYPE, "AU"},
                {SYSTEM_ALARM_ACE_TYPE, "AL"}, {SYSTEM_MANDATORY_LABEL_ACE_TYPE, "ML"}};
            static constexpr std::pair<UCHAR, const char*> kFlags[] = {
                {OBJECT_INHERIT_ACE, "OI"}, {CONTAINER_INHERIT_ACE, "CI"}, {NO_PROPAGATE_INHERIT_ACE, "NP"},
                {INHERIT_ONLY_ACE, "IO"},   {INHERITED_ACE, "ID"},         {SUCCESSFUL_ACCESS_ACE_FLAG, "SA"},
                {FAILED_ACCESS_ACE_FLAG, "FA"}};
            text += "(";
            for (auto [type, name] : kTypes) {
                if (ace.Type == type) {
                    text += name;
                }
            }
            text += ";";
            for (auto [flag, name] : kFlags) {
                if (ace.Flags & flag) {
                    text += name;
                }
            }
            char mask[16];
            std::snprintf(mask, sizeof(mask), "0x%x", ace.Mask);
            text += std::string(";") + mask + ";;;" + se::SidText(ace.Sid.data()) + ")";
        }
    };
    if (parts.DaclPresent()) {
        acl(false);
    }
    if (parts.SaclPresent()) {
        acl(true);
    }
    return text;
}

// Turns a text SID or alias into bytes; the result is empty when the text does not parse.
std::vector<UCHAR> Sid(std::string_view text) {
    return se::SidFromText(io::ToU16(text));
}

// sid must point to a complete SID, since SidText reads it without checks.
std::string SidString(PSID sid) {
    return se::SidText(static_cast<const UCHAR*>(sid));
}

}  // namespace platform::security

// ---------------------------------------------------------------------------------------------
// Run-time library routines

using namespace platform::se;

namespace {

// Control is at the same place in the absolute and self-relative headers, so this works on either.
bool IsRelative(PSECURITY_DESCRIPTOR sd) {
    return (static_cast<PISECURITY_DESCRIPTOR>(sd)->Control & SE_SELF_RELATIVE) != 0;
}

// An offset of 0 means absent and becomes a null pointer.
PVOID RelativePart(PSECURITY_DESCRIPTOR sd, ULONG offset) {
    return offset == 0 ? nullptr : static_cast<UCHAR*>(sd) + offset;
}

// Checks that an absolute descriptor may be changed in place.
NTSTATUS Changeable(PSECURITY_DESCRIPTOR sd) {
    auto* absolute = static_cast<PISECURITY_DESCRIPTOR>(sd);
    if (absolute->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return STATUS_UNKNOWN_REVISION;
    }
    if (absolute->Control & SE_SELF_RELATIVE) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    return STATUS_SUCCESS;
}

// Appends one ACE after the existing ones. The ACL is validated first, so walking by ACE sizes
// stays within AclSize before the free room is measured. E.g. AclSize 64 with one 20-byte ACE puts
// the new ACE at 28, and a 16-byte SID needs 24 bytes, which fits in the 36 left.
NTSTATUS AddAce(PACL Acl, ULONG AceRevision, UCHAR Type, ULONG AceFlags, ACCESS_MASK AccessMask, PSID Sid) {
    auto* acl = reinterpret_cast<UCHAR*>(Acl);
    if (Acl == nullptr || !ValidAclIn(acl, Acl->AclSize, 0)) {
        return STATUS_INVALID_ACL;
    }
    if (!RtlValidSid(Sid)) {
        return STATUS_INVALID_SID;
    }
    if (AceRevision < MIN_ACL_REVISION || AceRevision > MAX_ACL_REVISION || (AceFlags & ~ULONG(VALID_INHERIT_FLAGS)) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t position = sizeof(ACL);
    for (USHORT i = 0; i < Acl->AceCount; i++) {
        position += Read16(acl + position + 2);
    }
    size_t sidLength = RtlLengthSid(Sid);
    size_t aceSize = 8 + sidLength;
    if (Acl->AclSize - position < aceSize) {
        return STATUS_ALLOTTED_SPACE_EXCEEDED;
    }
    UCHAR* ace = acl + position;
    ace[0] = Type;
    ace[1] = UCHAR(AceFlags);
    Write16(ace + 2, USHORT(aceSize));
    Write32(ace + 4, AccessMask);
    std::memcpy(ace + 8, Sid, sidLength);
    Acl->AceCount++;
    // The ACL's revision rises to the highest revision of the ACEs added and never falls.
    if (AceRevision > Acl->AclRevision) {
        Acl->AclRevision = UCHAR(AceRevision);
    }
    return STATUS_SUCCESS;
}

}  // namespace

// E.g. two sub-authorities give 16 bytes. The header is not checked, so Sid is expected to be
// valid.
extern "C" ULONG NTAPI RtlLengthSid(PSID Sid) {
    return 8 + 4 * ULONG(static_cast<PISID>(Sid)->SubAuthorityCount);
}

// Checks only the header fields, not how many bytes are readable.
extern "C" BOOLEAN NTAPI RtlValidSid(PSID Sid) {
    auto* sid = static_cast<PISID>(Sid);
    return sid != nullptr && sid->Revision == SID_REVISION && sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

extern "C" BOOLEAN NTAPI RtlEqualSid(PSID Sid1, PSID Sid2) {
    auto* a = static_cast<PISID>(Sid1);
    auto* b = static_cast<PISID>(Sid2);
    // Equal counts mean the length taken from a alone covers both SIDs, so the compare reads no
    // further in either.
    if (a->Revision != b->Revision || a->SubAuthorityCount != b->SubAuthorityCount) {
        return FALSE;
    }
    return std::memcmp(a, b, RtlLengthSid(a)) == 0;
}

// memmove lets the two buffers overlap; nothing is written when the destination is too small.
extern "C" NTSTATUS NTAPI RtlCopySid(ULONG DestinationSidLength, PSID DestinationSid, PSID SourceSid) {
    ULONG length = RtlLengthSid(SourceSid);
    if (DestinationSidLength < length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memmove(DestinationSid, SourceSid, length);
    return STATUS_SUCCESS;
}

extern "C" ULONG NTAPI RtlLengthRequiredSid(ULONG SubAuthorityCount) {
    return 8 + 4 * SubAuthorityCount;
}

// Sets only the header. The sub-authority values are left for the caller to fill, e.g. through
// RtlSubAuthoritySid.
extern "C" NTSTATUS NTAPI RtlInitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY IdentifierAuthority,
                                           UCHAR SubAuthorityCount) {
    if (SubAuthorityCount > SID_MAX_SUB_AUTHORITIES) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* sid = static_cast<PISID>(Sid);
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = SubAuthorityCount;
    sid->IdentifierAuthority = *IdentifierAuthority;
    return STATUS_SUCCESS;
}

// Returns the address of sub-authority number SubAuthority, at 8 + 4*index; the index is not
// compared with the SID's count.
extern "C" PULONG NTAPI RtlSubAuthoritySid(PSID Sid, ULONG SubAuthority) {
    return reinterpret_cast<PULONG>(static_cast<UCHAR*>(Sid) + 8 + 4 * size_t(SubAuthority));
}

extern "C" NTSTATUS NTAPI RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision) {
    if (AclLength < sizeof(ACL)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (AclRevision < MIN_ACL_REVISION || AclRevision > MAX_ACL_REVISION || AclLength > MAXUSHORT) {
        return STATUS_INVALID_PARAMETER;
    }
    Acl->AclRevision = UCHAR(AclRevision);
    Acl->Sbz1 = 0;
    // Only whole 4-byte units count, so a length of 30 gives an AclSize of 28.
    Acl->AclSize = USHORT(AclLength & ~3u);
    Acl->AceCount = 0;
    Acl->Sbz2 = 0;
    return STATUS_SUCCESS;
}

// The ACL is checked within its own AclSize, the only length an ACL carries.
extern "C" BOOLEAN NTAPI RtlValidAcl(PACL Acl) {
    return Acl != nullptr && ValidAclIn(reinterpret_cast<const UCHAR*>(Acl), Acl->AclSize, 0);
}

// Walks to entry AceIndex by ACE sizes, which RtlValidAcl has already bounded.
extern "C" NTSTATUS NTAPI RtlGetAce(PACL Acl, ULONG AceIndex, PVOID* Ace) {
    auto* acl = reinterpret_cast<UCHAR*>(Acl);
    if (!RtlValidAcl(Acl) || AceIndex >= Acl->AceCount) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t position = sizeof(ACL);
    for (ULONG i = 0; i < AceIndex; i++) {
        position += Read16(acl + position + 2);
    }
    *Ace = acl + position;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid) {
    return AddAce(Acl, AceRevision, ACCESS_ALLOWED_ACE_TYPE, 0, AccessMask, Sid);
}

extern "C" NTSTATUS NTAPI RtlAddAccessAllowedAceEx(PACL Acl, ULONG AceRevision, ULONG AceFlags,
                                                   ACCESS_MASK AccessMask, PSID Sid) {
    return AddAce(Acl, AceRevision, ACCESS_ALLOWED_ACE_TYPE, AceFlags, AccessMask, Sid);
}

extern "C" NTSTATUS NTAPI RtlAddAccessDeniedAceEx(PACL Acl, ULONG AceRevision, ULONG AceFlags,
                                                  ACCESS_MASK AccessMask, PSID Sid) {
    return AddAce(Acl, AceRevision, ACCESS_DENIED_ACE_TYPE, AceFlags, AccessMask, Sid);
}

// Zeroes the whole absolute header, so every part starts absent and the control starts at 0.
extern "C" NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Revision) {
    if (Revision != SECURITY_DESCRIPTOR_REVISION) {
        return STATUS_UNKNOWN_REVISION;
    }
    std::memset(SecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return STATUS_SUCCESS;
}

// Adds the header size for the format to each part rounded to 4; an ACL counts only when its
// present bit is set. An absolute descriptor with a 12-byte owner and a 28-byte DACL gives
// 40+12+28 = 80.
extern "C" ULONG NTAPI RtlLengthSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    PSID owner;
    PSID group;
    PACL sacl;
    PACL dacl;
    ULONG length;
    if (IsRelative(SecurityDescriptor)) {
        auto* relative = static_cast<PISECURITY_DESCRIPTOR_RELATIVE>(SecurityDescriptor);
        owner = RelativePart(SecurityDescriptor, relative->Owner);
        group = RelativePart(SecurityDescriptor, relative->Group);
        sacl = static_cast<PACL>(RelativePart(SecurityDescriptor, relative->Sacl));
        dacl = static_cast<PACL>(RelativePart(SecurityDescriptor, relative->Dacl));
        length = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    } else {
        auto* absolute = static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor);
        owner = absolute->Owner;
        group = absolute->Group;
        sacl = absolute->Sacl;
        dacl = absolute->Dacl;
        length = sizeof(SECURITY_DESCRIPTOR);
    }
    USHORT control = static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor)->Control;
    if (owner != nullptr) {
        length += ULONG(Round4(RtlLengthSid(owner)));
    }
    if (group != nullptr) {
        length += ULONG(Round4(RtlLengthSid(group)));
    }
    if ((control & SE_SACL_PRESENT) && sacl != nullptr) {
        length += ULONG(Round4(sacl->AclSize));
    }
    if ((control & SE_DACL_PRESENT) && dacl != nullptr) {
        length += ULONG(Round4(dacl->AclSize));
    }
    return length;
}

// Any descriptor that Split accepts without a read check counts as valid.
extern "C" BOOLEAN NTAPI RtlValidSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    Descriptor parts;
    return NT_SUCCESS(Split(SecurityDescriptor, &parts));
}

// Like SplitRelative, this never reads past SecurityDescriptorLength. Each part named in
// RequiredInformation must then be there; a DACL or SACL needs only its present bit, so a NULL ACL
// counts.
extern "C" BOOLEAN NTAPI RtlValidRelativeSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptorInput,
                                                            ULONG SecurityDescriptorLength,
                                                            SECURITY_INFORMATION RequiredInformation) {
    Descriptor parts;
    if (!SplitRelative(SecurityDescriptorInput, SecurityDescriptorLength, &parts)) {
        return FALSE;
    }
    if (((RequiredInformation & OWNER_SECURITY_INFORMATION) && parts.Owner.empty()) ||
        ((RequiredInformation & GROUP_SECURITY_INFORMATION) && parts.Group.empty()) ||
        ((RequiredInformation & DACL_SECURITY_INFORMATION) && !parts.DaclPresent()) ||
        ((RequiredInformation & SACL_SECURITY_INFORMATION) && !parts.SaclPresent())) {
        return FALSE;
    }
    return TRUE;
}

extern "C" NTSTATUS NTAPI RtlGetControlSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                          PSECURITY_DESCRIPTOR_CONTROL Control, PULONG Revision) {
    auto* sd = static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor);
    *Revision = sd->Revision;
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return STATUS_UNKNOWN_REVISION;
    }
    *Control = sd->Control;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN DaclPresent,
                                                       PACL Dacl, BOOLEAN DaclDefaulted) {
    NTSTATUS status = Changeable(SecurityDescriptor);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* sd = static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor);
    // Clearing the present bit leaves the stored pointer and the defaulted bit as they were.
    if (!DaclPresent) {
        sd->Control &= ~SE_DACL_PRESENT;
        return STATUS_SUCCESS;
    }
    sd->Control |= SE_DACL_PRESENT;
    sd->Dacl = Dacl;
    sd->Control = DaclDefaulted ? (sd->Control | SE_DACL_DEFAULTED) : (sd->Control & ~SE_DACL_DEFAULTED);
    return STATUS_SUCCESS;
}

// When no DACL is present, Dacl and DaclDefaulted are left as the caller passed them.
extern "C" NTSTATUS NTAPI RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PBOOLEAN DaclPresent,
                                                       PACL* Dacl, PBOOLEAN DaclDefaulted) {
    auto* sd = static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return STATUS_UNKNOWN_REVISION;
    }
    *DaclPresent = (sd->Control & SE_DACL_PRESENT) != 0;
    if (*DaclPresent) {
        *Dacl = IsRelative(sd) ? static_cast<PACL>(RelativePart(
                                     sd, static_cast<PISECURITY_DESCRIPTOR_RELATIVE>(SecurityDescriptor)->Dacl))
                               : sd->Dacl;
        *DaclDefaulted = (sd->Control & SE_DACL_DEFAULTED) != 0;
    }
    return STATUS_SUCCESS;
}

// Works on absolute descriptors only. The pointer is stored, not the SID's bytes, so the SID must
// stay in place while the descriptor uses it.
extern "C" NTSTATUS NTAPI RtlSetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID Owner,
                                                        BOOLEAN OwnerDefaulted) {
    NTSTATUS status = Changeable(SecurityDescriptor);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* sd = static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor);
    sd->Owner = Owner;
    sd->Control = OwnerDefaulted ? (sd->Control | SE_OWNER_DEFAULTED) : (sd->Control & ~SE_OWNER_DEFAULTED);
    return STATUS_SUCCESS;
}

// Resolves the owner pointer from either format; a null result means there is no owner.
extern "C" NTSTATUS NTAPI RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID* Owner,
                                                        PBOOLEAN OwnerDefaulted) {
    auto* sd = static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return STATUS_UNKNOWN_REVISION;
    }
    *Owner = IsRelative(sd)
                 ? RelativePart(sd, static_cast<PISECURITY_DESCRIPTOR_RELATIVE>(SecurityDescriptor)->Owner)
                 : sd->Owner;
    *OwnerDefaulted = (sd->Control & SE_OWNER_DEFAULTED) != 0;
    return STATUS_SUCCESS;
}

// Works like the owner setter, for the group pointer and its defaulted bit.
extern "C" NTSTATUS NTAPI RtlSetGroupSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID Group,
                                                        BOOLEAN GroupDefaulted) {
    NTSTATUS status = Changeable(SecurityDescriptor);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* sd = static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor);
    sd->Group = Group;
    sd->Control = GroupDefaulted ? (sd->Control | SE_GROUP_DEFAULTED) : (sd->Control & ~SE_GROUP_DEFAULTED);
    return STATUS_SUCCESS;
}

// Works like the owner getter, for the group pointer and its defaulted bit.
extern "C" NTSTATUS NTAPI RtlGetGroupSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID* Group,
                                                        PBOOLEAN GroupDefaulted) {
    auto* sd = static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return STATUS_UNKNOWN_REVISION;
    }
    *Group = IsRelative(sd)
                 ? RelativePart(sd, static_cast<PISECURITY_DESCRIPTOR_RELATIVE>(SecurityDescriptor)->Group)
                 : sd->Group;
    *GroupDefaulted = (sd->Control & SE_GROUP_DEFAULTED) != 0;
    return STATUS_SUCCESS;
}

// Copies an absolute descriptor into the self-relative form through Split and Join. When the
// buffer is too small, the needed size is written back to BufferLength and no bytes are copied; on
// success BufferLength is left as given.
extern "C" NTSTATUS NTAPI RtlAbsoluteToSelfRelativeSD(PSECURITY_DESCRIPTOR AbsoluteSecurityDescriptor,
                                                      PSECURITY_DESCRIPTOR SelfRelativeSecurityDescriptor,
                                                      PULONG BufferLength) {
    auto* absolute = static_cast<PISECURITY_DESCRIPTOR>(AbsoluteSecurityDescriptor);
    if (absolute->Control & SE_SELF_RELATIVE) {
        return STATUS_BAD_DESCRIPTOR_FORMAT;
    }
    Descriptor parts;
    NTSTATUS status = Split(AbsoluteSecurityDescriptor, &parts);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Bytes joined = Join(parts);
    if (*BufferLength < joined.size()) {
        *BufferLength = ULONG(joined.size());
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(SelfRelativeSecurityDescriptor, joined.data(), joined.size());
    return STATUS_SUCCESS;
}

// Adds the mapping's rights for each generic bit that is set, then clears all four generic bits.
// E.g. GENERIC_READ|DELETE with the file mapping becomes FILE_GENERIC_READ|DELETE.
extern "C" VOID NTAPI RtlMapGenericMask(PACCESS_MASK AccessMask, const GENERIC_MAPPING* GenericMapping) {
    ACCESS_MASK mask = *AccessMask;
    if (mask & GENERIC_READ) {
        mask |= GenericMapping->GenericRead;
    }
    if (mask & GENERIC_WRITE) {
        mask |= GenericMapping->GenericWrite;
    }
    if (mask & GENERIC_EXECUTE) {
        mask |= GenericMapping->GenericExecute;
    }
    if (mask & GENERIC_ALL) {
        mask |= GenericMapping->GenericAll;
    }
    *AccessMask = mask & ~ACCESS_MASK(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Returns the one shared file mapping object, not a copy.
extern "C" PGENERIC_MAPPING NTAPI IoGetFileObjectGenericMapping(VOID) {
    return &platform::io::FileGenericMapping;
}
