#pragma once

// Holders the gateway's handlers keep their values in, so that every path (success, failure,
// exception) gives back the host references those values carry.

#include <utility>

#include "Gateway.h"
#include "Variable.h"

namespace karvo {

// A result of the host callback (or a value the gateway made): released with
// deleteExtensionVariable, which gives back the reference a host object carries.
class HostResult {
public:
    HostResult() = default;
    explicit HostResult(Variable* value) : value(value) {}
    ~HostResult() {
        try {
            Gateway::deleteExtensionVariable(value);
        } catch (...) {
            // Already failing, or the host failed in the release: nothing to report it to.
        }
    }
    HostResult(HostResult const&) = delete;
    HostResult& operator=(HostResult const&) = delete;

    Variable* get() const { return value; }
    Variable* operator->() const { return value; }
    void reset(Variable* v) {
        HostResult old(value);
        value = v;
    }
    // The release on the normal path, whose failure is reported.
    void release() { Gateway::deleteExtensionVariable(std::exchange(value, nullptr)); }

private:
    Variable* value = nullptr;
};

// Runs its work when the scope ends, unless run() did it on the normal path first (where a
// failure is reported; on the way out after a failure it is swallowed).
template <class Work>
class OnExit {
public:
    explicit OnExit(Work work) : work(std::move(work)) {}
    ~OnExit() {
        if (!armed) return;
        try {
            work();
        } catch (...) {
        }
    }
    OnExit(OnExit const&) = delete;
    OnExit& operator=(OnExit const&) = delete;

    void run() {
        armed = false;
        work();
    }

private:
    Work work;
    bool armed = true;
};

} // namespace karvo
