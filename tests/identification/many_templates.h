// Template sets of a given size, made the same way by every test program
// that needs one, so that a test can tell the set another program saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "identification/profile_blocks.h"
#include "platform/stream.h"

namespace kavrin::test {

// Adds count templates to set, each with profiles of entries, 8 x entries,
// entries and 8 x entries values: a record of about 144 x entries bytes.
inline void AddTemplates(TFormIdentifier& set, int count, size_t entries) {
    for (int i = 0; i < count; ++i)
        TFormIdentifierAccess::AddTemplate(
            set, HandMadeTemplate("form " + std::to_string(i), i, entries, 8 * entries, entries, 8 * entries));
}

// The bytes of set's file.
inline std::vector<uint8_t> SetFileBytes(const TFormIdentifier& set) {
    TMemoryStream s;
    set.SaveToStream(s);
    return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

}  // namespace kavrin::test
