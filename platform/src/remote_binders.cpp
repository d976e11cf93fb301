#include "remote_binders.h"

namespace binder_host {

void notifyDeath(const std::vector<RemoteEntry>& entries) {
    for (const RemoteEntry& entry : entries) {
        // One whose last reference goes just after this look is told all the
        // same, as it would be had the reference gone a moment later.
        if (entry.binder->strongCount() > 0) entry.binder->notifyDied();
    }
    for (const RemoteEntry& entry : entries) entry.binder->decWeak();
}

}  // namespace binder_host
