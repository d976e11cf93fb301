/*
 * Announces a transport's death to its binders, pinning each live one with a strong reference
 * during the call.
 */
#include "remote_binders.h"

namespace binder_host {

void notifyDeath(const std::vector<RemoteEntry>& entries) {
    for (const RemoteEntry& entry : entries) {
        RemoteBinder* remote = entry.binder;
        if (!remote->tryIncStrong()) continue;
        remote->notifyDied();
        remote->decStrong();
    }
    // Covers the entries skipped above too, since the table's weak count on them is still held.
    for (const RemoteEntry& entry : entries) entry.binder->decWeak();
}

}  // namespace binder_host
