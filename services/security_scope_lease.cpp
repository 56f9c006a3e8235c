/*
 * Starts access to locations when a lease is made and stops the same ones when it dies.
 */
#include "services/security_scope_lease.h"

namespace quillmere::production {

Lease SecurityScopeLease::make(std::shared_ptr<const platform::SecurityScope> scope,
                               const std::vector<std::string>& urls) {
    std::vector<std::string> kept;
    for (const std::string& url : urls) {
        // Keeps only started locations, duplicates included, so starts and stops pair up.
        if (scope->start(url)) kept.push_back(url);
    }
    return Lease(new SecurityScopeLease(std::move(scope), std::move(kept)));
}

SecurityScopeLease::~SecurityScopeLease() {
    for (const std::string& url : urls_) scope_->stop(url);
}

}  // namespace quillmere::production
