// An ordered list that owns its objects: appending puts an entry at the end,
// removing one moves every later entry up, and a position outside the list
// raises "List index out of bounds (%d)".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/error.h"

namespace kavrin {

template <typename T>
class TObjectList {
public:
    int32_t Count() const { return static_cast<int32_t>(items_.size()); }

    T& Get(int64_t index) const {
        CheckIndex(index);
        return *items_[static_cast<size_t>(index)];
    }

    T& Add(std::unique_ptr<T> item) {
        items_.push_back(std::move(item));
        return *items_.back();
    }

    void Delete(int64_t index) {
        CheckIndex(index);
        items_.erase(items_.begin() + static_cast<ptrdiff_t>(index));
    }

    // Frees the last object, then removes its entry, until none is left.
    void Clear() {
        while (!items_.empty()) {
            items_.back().reset();
            items_.pop_back();
        }
    }

private:
    void CheckIndex(int64_t index) const {
        if (index < 0 || index >= static_cast<int64_t>(items_.size())) RaiseListIndexError(index);
    }

    std::vector<std::unique_ptr<T>> items_;
};

}  // namespace kavrin
