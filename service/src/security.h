// Self-relative security descriptors: checking one, taking the parts a query asks for, and
// merging the parts a change sets into a file's whole descriptor.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vintafs/system.h"

namespace vintafs::detail {

// The length of the valid self-relative descriptor that `bytes` starts with (the furthest end of
// its header and parts), or 0 when it is not one: every part must lie within `bytes`.
uint32_t SelfRelativeLength(std::span<const uint8_t> bytes);

// Builds in `out` a self-relative descriptor with the parts of `whole` that `information`
// (OWNER_/GROUP_/DACL_/SACL_SECURITY_INFORMATION bits) names. STATUS_INVALID_SECURITY_DESCR when
// `whole` is not valid.
NTSTATUS SelectParts(std::span<const uint8_t> whole, uint32_t information, std::vector<uint8_t>& out);

// Builds in `out` the descriptor that results from setting the parts `information` names, taken
// from `change`, in `current`; the protection bits of the information (PROTECTED_ and
// UNPROTECTED_DACL/SACL) set or clear the protection of those lists. `current` may be empty (a file
// without a descriptor yet). STATUS_INVALID_SECURITY_DESCR when either is not valid,
// STATUS_INVALID_OWNER / STATUS_INVALID_PRIMARY_GROUP when the change lacks a part it sets.
NTSTATUS MergeParts(std::span<const uint8_t> current, std::span<const uint8_t> change, uint32_t information,
                    std::vector<uint8_t>& out);

}  // namespace vintafs::detail
