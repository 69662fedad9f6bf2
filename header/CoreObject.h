#pragma once

#include <atomic>

#include "Export.h"

namespace karvo {

// Reference-counted base of every core object handed across the flat interface.
// The count is atomic: the binding releases the interpreter lock around core calls,
// so two threads may drop references to one object at once.
class KARVO_EXPORT CoreObject {
public:
    CoreObject() : referenceCount(1) {}
    virtual ~CoreObject();

    CoreObject(CoreObject const&) = delete;
    CoreObject& operator=(CoreObject const&) = delete;

    void increment_reference_count() { referenceCount.fetch_add(1, std::memory_order_relaxed); }

    // Deletes the object when the count reaches zero; returns the count left.
    int decrement_reference_count() {
        int left = referenceCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    int get_reference_count() const { return referenceCount.load(std::memory_order_relaxed); }

protected:
    std::atomic<int> referenceCount;
};

} // namespace karvo
