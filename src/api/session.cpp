/*
 * Keeps the set of live sessions behind one mutex so that handles can be checked. CreateSession
 * registers a new session, DestroySession unregisters it before deleting it, and SessionFromHandle
 * raises for any pointer not in the set.
 */
#include "api/session.h"

#include <mutex>
#include <unordered_set>

#include "platform/error.h"

namespace kavrin {
namespace {

struct SessionRegistry {
    std::mutex mutex;
    std::unordered_set<TKavrinSession*> live;
};

SessionRegistry& Registry() {
    static SessionRegistry r;
    return r;
}

}  // namespace

TKavrinSession* CreateSession() {
    auto session = std::make_unique<TKavrinSession>();
    auto& r = Registry();
    std::lock_guard<std::mutex> g(r.mutex);
    r.live.insert(session.get());
    // Ownership leaves the unique_ptr only after the insert succeeded, so a throwing insert frees
    // the session.
    return session.release();
}

bool DestroySession(void* handle) {
    auto* s = static_cast<TKavrinSession*>(handle);
    {
        auto& r = Registry();
        std::lock_guard<std::mutex> g(r.mutex);
        // Erasing under the lock lets only one of two calls with the same handle go on to delete
        // it; the other returns false.
        if (!s || r.live.erase(s) == 0) return false;
    }
    delete s;
    return true;
}

TKavrinSession& SessionFromHandle(void* handle) {
    auto* s = static_cast<TKavrinSession*>(handle);
    auto& r = Registry();
    std::lock_guard<std::mutex> g(r.mutex);
    if (!s || r.live.count(s) == 0) RaiseError("Invalid session handle");
    return *s;
}

}  // namespace kavrin
