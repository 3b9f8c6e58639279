// Profile blocks built by hand for the identification tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/global_memory.h"

namespace kavrin::test {

// Allocates a GHND block of 8 bytes per entry and copies the entries in under a lock. The guard
// unlocks at the end of its scope, which the tests confirm with lock count 0. An empty vector gets
// a zero-byte block and is never locked.
inline GlobalBlock MakeProfile(const std::vector<int64_t>& entries) {
    GlobalBlock b(::GlobalAlloc(GHND, entries.size() * sizeof(int64_t)));
    if (!entries.empty()) {
        GlobalLockGuard lock(b.get());
        std::memcpy(lock.data(), entries.data(), entries.size() * sizeof(int64_t));
    }
    return b;
}

// The entry count is GlobalSize divided by 8; any trailing bytes short of a whole entry are
// dropped.
inline std::vector<int64_t> ReadProfile(HGLOBAL h) {
    std::vector<int64_t> v(::GlobalSize(h) / sizeof(int64_t));
    if (!v.empty()) {
        GlobalLockGuard lock(h);
        std::memcpy(v.data(), lock.data(), v.size() * sizeof(int64_t));
    }
    return v;
}

// Copies the whole block byte for byte, for tests that compare raw contents.
inline std::vector<uint8_t> ReadBytes(HGLOBAL h) {
    std::vector<uint8_t> v(::GlobalSize(h));
    if (!v.empty()) {
        GlobalLockGuard lock(h);
        std::memcpy(v.data(), lock.data(), v.size());
    }
    return v;
}

}  // namespace kavrin::test

#include <memory>
#include <string>

#include "identification/form_identifier.h"

namespace kavrin {

// Puts hand-made templates and results into a set, for tests of what the
// set does with them.
class TFormIdentifierAccess {
public:
    // Moves the template into the set's list and returns a reference to the stored copy, so
    // callers can change its fields after adding it.
    static TFormInfo& AddTemplate(TFormIdentifier& set, std::unique_ptr<TFormInfo> t) {
        return set.FTemplates.Add(std::move(t));
    }
    // Appends a default-constructed result.
    static void AddResult(TFormIdentifier& set) { set.FResults.Add(std::make_unique<TFormIdentified>()); }
};

namespace test {

// A template with every field set and profiles of the given entry counts.
inline std::unique_ptr<TFormInfo> HandMadeTemplate(const std::string& name, int32_t value, size_t rows,
                                                   size_t fullRows, size_t cols, size_t fullCols) {
    auto t = std::make_unique<TFormInfo>();
    t->FName = name;
    t->FValue = value;
    t->FXResolution = 300;
    t->FYResolution = 200;
    t->FInkDensity = 12.5;
    // Entry i is (i x k) mod 17, so values run from 0 to 16 and entry 0 is always 0. With k = 3:
    // 0, 3, 6, 9, 12, 15, 1, ... A length of 1 therefore holds no ink, and its moments come out
    // NaN.
    auto ramp = [](size_t n, int64_t k) {
        std::vector<int64_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<int64_t>((i * k) % 17);
        return v;
    };
    t->FRowProfile = MakeProfile(ramp(rows, 3));
    t->FFullRowProfile = MakeProfile(ramp(fullRows, 5));
    t->FColumnProfile = MakeProfile(ramp(cols, 7));
    t->FFullColumnProfile = MakeProfile(ramp(fullCols, 11));
    // Moments are taken from the row and column profiles only, not from the full ones.
    ProfileMoments(t->FRowProfile.get(), t->FRowMoments);
    ProfileMoments(t->FColumnProfile.get(), t->FColumnMoments);
    // Must run after the profiles are set and before the reversed moments, which read the blocks
    // it builds.
    t->BuildReversedProfiles();
    ProfileMoments(t->FRowProfileReversed.get(), t->FRowMomentsReversed);
    ProfileMoments(t->FColumnProfileReversed.get(), t->FColumnMomentsReversed);
    return t;
}

}  // namespace test
}  // namespace kavrin
