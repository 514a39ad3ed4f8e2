// Checks on memory and on raised allocation failures, shared by the pool and lookaside tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "nt/except.h"

namespace vintafs::test {

// True when `body` raised instead of returning; a failed allocation raises
// STATUS_INSUFFICIENT_RESOURCES, and any other exception goes on to fail the test.
template <class Body>
bool Raises(Body&& body) {
    try {
        body();
    } catch (const platform::seh::Raised& raised) {
        EXPECT_EQ(raised.Status, STATUS_INSUFFICIENT_RESOURCES);
        return true;
    }
    return false;
}

inline bool AllBytesAre(const void* p, size_t n, UCHAR value) {
    const auto* bytes = static_cast<const UCHAR*>(p);
    for (size_t i = 0; i < n; i++) {
        if (bytes[i] != value) {
            return false;
        }
    }
    return true;
}

inline bool NoByteIs(const void* p, size_t n, UCHAR value) {
    const auto* bytes = static_cast<const UCHAR*>(p);
    for (size_t i = 0; i < n; i++) {
        if (bytes[i] == value) {
            return false;
        }
    }
    return true;
}

}  // namespace vintafs::test
