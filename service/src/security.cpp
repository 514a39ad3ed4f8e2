// Self-relative security descriptors.

#include "security.h"

#include <cstring>

#include "wire.h"

namespace vintafs::detail {

namespace {

// memcpy reads at any alignment, in host byte order; callers have checked that the two bytes lie
// within `bytes`.
uint16_t Read16(std::span<const uint8_t> bytes, size_t offset) {
    uint16_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// The length of the SID at `offset`, or 0 when it does not lie within `bytes` or is not one.
uint32_t SidLength(std::span<const uint8_t> bytes, uint32_t offset) {
    // The offset is compared before it is subtracted, so the remaining length cannot wrap. The 8
    // bytes are the SID's fixed part: revision, count and a six-byte identifier authority.
    if (offset > bytes.size() || bytes.size() - offset < 8) {
        return 0;
    }
    uint8_t revision = bytes[offset];
    uint8_t count = bytes[offset + 1];
    // Each sub-authority adds 4 bytes, so a count of 2 gives 16. At most 15 are accepted, which
    // keeps a SID at 68 bytes or fewer.
    uint32_t length = 8 + 4u * count;
    if (revision != 1 || count > 15 || bytes.size() - offset < length) {
        return 0;
    }
    return length;
}

// The length of the ACL at `offset` (its AclSize), or 0 when it or one of its entries does not lie
// within `bytes`.
uint32_t AclLength(std::span<const uint8_t> bytes, uint32_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 8) {
        return 0;
    }
    uint8_t revision = bytes[offset];
    // The ACL header holds AclSize at byte 2 and AceCount at byte 4; the entries start after its 8
    // bytes. Only revisions 2 to 4 are accepted.
    uint16_t size = Read16(bytes, offset + 2);
    uint16_t count = Read16(bytes, offset + 4);
    if (revision < 2 || revision > 4 || size < 8 || bytes.size() - offset < size) {
        return 0;
    }
    uint32_t at = 8;
    // Walks the entries by each one's AceSize, found at byte 2 of the entry. `at` never passes
    // `size`, so `size - at` cannot wrap. Example: AclSize 28 with one 20-byte entry ends at 28
    // and passes; a 24-byte entry fails. Slack after the last entry is allowed, and the declared
    // size is returned.
    for (uint16_t i = 0; i < count; ++i) {
        if (size - at < 4) {
            return 0;
        }
        uint16_t aceSize = Read16(bytes, offset + at + 2);
        if (aceSize < 4 || size - at < aceSize) {
            return 0;
        }
        at += aceSize;
    }
    return size;
}

// One part of a descriptor: where it is in its descriptor and how long.
struct Part {
    // Points into the descriptor it was split from; null means the part is absent, which is how
    // Build reads it.
    const uint8_t* Data = nullptr;
    uint32_t Length = 0;
};

// The four parts of a valid descriptor and its control bits.
struct Parts {
    uint16_t Control = 0;
    Part Owner, Group, Sacl, Dacl;
};

// Runs only after SelfRelativeLength accepts the whole descriptor, so each SidLength and AclLength
// below is non-zero. An offset of 0 or a cleared present bit leaves the part empty. The Parts
// point into `bytes`, which must stay alive until Build copies them.
bool Split(std::span<const uint8_t> bytes, Parts& parts) {
    if (SelfRelativeLength(bytes) == 0) {
        return false;
    }
    wire::SecurityDescriptorRelative header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    parts.Control = header.Control;
    if (header.Owner != 0) {
        parts.Owner = {bytes.data() + header.Owner, SidLength(bytes, header.Owner)};
    }
    if (header.Group != 0) {
        parts.Group = {bytes.data() + header.Group, SidLength(bytes, header.Group)};
    }
    if ((header.Control & wire::kSeSaclPresent) != 0 && header.Sacl != 0) {
        parts.Sacl = {bytes.data() + header.Sacl, AclLength(bytes, header.Sacl)};
    }
    if ((header.Control & wire::kSeDaclPresent) != 0 && header.Dacl != 0) {
        parts.Dacl = {bytes.data() + header.Dacl, AclLength(bytes, header.Dacl)};
    }
    return true;
}

// Lays out `parts` as a self-relative descriptor: the header, then SACL, DACL, owner and group.
void Build(const Parts& parts, std::vector<uint8_t>& out) {
    // Offsets are known only after appending, so the header starts as zeroed space and is copied
    // in at the end. Absent parts get offset 0.
    wire::SecurityDescriptorRelative header{};
    header.Revision = 1;
    // The result always carries the self-relative bit, whatever parts.Control held.
    header.Control = static_cast<uint16_t>(parts.Control | wire::kSeSelfRelative);
    out.assign(sizeof(header), 0);
    auto append = [&out](const Part& part) -> uint32_t {
        if (part.Data == nullptr) {
            return 0;
        }
        auto offset = static_cast<uint32_t>(out.size());
        out.insert(out.end(), part.Data, part.Data + part.Length);
        return offset;
    };
    header.Sacl = append(parts.Sacl);
    header.Dacl = append(parts.Dacl);
    header.Owner = append(parts.Owner);
    header.Group = append(parts.Group);
    std::memcpy(out.data(), &header, sizeof(header));
}

// The control bits that belong to each list; they are carried along whenever that list is taken or
// replaced.
constexpr uint16_t kDaclBits = wire::kSeDaclPresent | wire::kSeDaclDefaulted | wire::kSeDaclAutoInheritReq |
                               wire::kSeDaclAutoInherited | wire::kSeDaclProtected;
constexpr uint16_t kSaclBits = wire::kSeSaclPresent | wire::kSeSaclDefaulted | wire::kSeSaclAutoInheritReq |
                               wire::kSeSaclAutoInherited | wire::kSeSaclProtected;

// Label information lives in the SACL, so asking for the label alone still takes the whole SACL.
bool WantsSacl(uint32_t information) {
    return (information & (wire::kSaclSecurityInformation | wire::kLabelSecurityInformation)) != 0;
}

}  // namespace

// Every part that is present must validate. `end` tracks the furthest byte any part reaches, so
// parts may be in any order. Example: a 20-byte header, an owner at 20 with one sub-authority (12
// bytes) and a DACL at 32 with AclSize 28 give 60. Trailing bytes past that are not counted.
uint32_t SelfRelativeLength(std::span<const uint8_t> bytes) {
    if (bytes.size() < sizeof(wire::SecurityDescriptorRelative)) {
        return 0;
    }
    wire::SecurityDescriptorRelative header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    // Only revision 1 with the self-relative bit set is accepted.
    if (header.Revision != 1 || (header.Control & wire::kSeSelfRelative) == 0) {
        return 0;
    }
    uint32_t end = sizeof(header);
    auto extend = [&end](uint32_t offset, uint32_t length) {
        if (offset + length > end) {
            end = offset + length;
        }
    };
    if (header.Owner != 0) {
        uint32_t length = SidLength(bytes, header.Owner);
        if (length == 0) {
            return 0;
        }
        extend(header.Owner, length);
    }
    if (header.Group != 0) {
        uint32_t length = SidLength(bytes, header.Group);
        if (length == 0) {
            return 0;
        }
        extend(header.Group, length);
    }
    if ((header.Control & wire::kSeSaclPresent) != 0 && header.Sacl != 0) {
        uint32_t length = AclLength(bytes, header.Sacl);
        if (length == 0) {
            return 0;
        }
        extend(header.Sacl, length);
    }
    if ((header.Control & wire::kSeDaclPresent) != 0 && header.Dacl != 0) {
        uint32_t length = AclLength(bytes, header.Dacl);
        if (length == 0) {
            return 0;
        }
        extend(header.Dacl, length);
    }
    return end;
}

// The result starts from empty Parts, so only the named parts and their control bits survive. With
// information 0 the output is a bare 20-byte header carrying only the self-relative bit. A named
// part that `whole` lacks stays absent without an error.
NTSTATUS SelectParts(std::span<const uint8_t> whole, uint32_t information, std::vector<uint8_t>& out) {
    Parts source;
    if (!Split(whole, source)) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    Parts selected;
    if ((information & wire::kOwnerSecurityInformation) != 0) {
        selected.Owner = source.Owner;
        selected.Control |= source.Control & wire::kSeOwnerDefaulted;
    }
    if ((information & wire::kGroupSecurityInformation) != 0) {
        selected.Group = source.Group;
        selected.Control |= source.Control & wire::kSeGroupDefaulted;
    }
    if ((information & wire::kDaclSecurityInformation) != 0) {
        selected.Dacl = source.Dacl;
        selected.Control |= source.Control & kDaclBits;
    }
    if (WantsSacl(information)) {
        selected.Sacl = source.Sacl;
        selected.Control |= source.Control & kSaclBits;
    }
    Build(selected, out);
    return STATUS_SUCCESS;
}

NTSTATUS MergeParts(std::span<const uint8_t> current, std::span<const uint8_t> change, uint32_t information,
                    std::vector<uint8_t>& out) {
    Parts base;
    // An empty `current` yields empty base parts; a non-empty but invalid one fails.
    if (!current.empty() && !Split(current, base)) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    Parts update;
    if (!Split(change, update)) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    // Parts that are not named keep current's data and control bits. Until Build copies them, the
    // pointers borrow from both inputs.
    Parts merged = base;
    if ((information & wire::kOwnerSecurityInformation) != 0) {
        // Owner and group must be present in `change` when they are set. A DACL or SACL missing
        // from `change` is simply left out of the result, and its control bits come from `change`
        // as they are.
        if (update.Owner.Data == nullptr) {
            return STATUS_INVALID_OWNER;
        }
        merged.Owner = update.Owner;
        merged.Control = static_cast<uint16_t>((merged.Control & ~wire::kSeOwnerDefaulted) |
                                               (update.Control & wire::kSeOwnerDefaulted));
    }
    if ((information & wire::kGroupSecurityInformation) != 0) {
        if (update.Group.Data == nullptr) {
            return STATUS_INVALID_PRIMARY_GROUP;
        }
        merged.Group = update.Group;
        merged.Control = static_cast<uint16_t>((merged.Control & ~wire::kSeGroupDefaulted) |
                                               (update.Control & wire::kSeGroupDefaulted));
    }
    if ((information & wire::kDaclSecurityInformation) != 0) {
        merged.Dacl = update.Dacl;
        merged.Control = static_cast<uint16_t>((merged.Control & ~kDaclBits) | (update.Control & kDaclBits));
    }
    if (WantsSacl(information)) {
        merged.Sacl = update.Sacl;
        merged.Control = static_cast<uint16_t>((merged.Control & ~kSaclBits) | (update.Control & kSaclBits));
    }
    // Applied after the lists, so these override the protected bit that `change` carried. When
    // both the PROTECTED and UNPROTECTED requests are given, protection wins.
    if ((information & wire::kProtectedDaclSecurityInformation) != 0) {
        merged.Control |= wire::kSeDaclProtected;
    } else if ((information & wire::kUnprotectedDaclSecurityInformation) != 0) {
        merged.Control &= static_cast<uint16_t>(~wire::kSeDaclProtected);
    }
    if ((information & wire::kProtectedSaclSecurityInformation) != 0) {
        merged.Control |= wire::kSeSaclProtected;
    } else if ((information & wire::kUnprotectedSaclSecurityInformation) != 0) {
        merged.Control &= static_cast<uint16_t>(~wire::kSeSaclProtected);
    }
    Build(merged, out);
    return STATUS_SUCCESS;
}

}  // namespace vintafs::detail
