/*
 * Fills an empty store with three fixed demo users, each given a fresh 12-character random
 * password that is hashed for the store and returned in plain text; a store with any user is left
 * untouched.
 */
#include "demo.h"

#include "crypto.h"
#include "store.h"

namespace tolvane {

std::vector<DemoUser> seedDemoUsers(Store& store) {
    if (store.userCount() > 0)
        return {};
    struct Seed {
        const char* username;
        const char* displayName;
        const char* phone;
    };
    static constexpr Seed seeds[] = {
        {"alice", "Alice Demo", "+15550100001"},
        {"bob", "Bob Demo", "+15550100002"},
        {"carol", "Carol Demo", "+15550100003"},
    };
    std::vector<DemoUser> created;
    std::vector<std::int64_t> ids;
    for (const auto& seed : seeds) {
        auto password = crypto::randomText(12);
        ids.push_back(
            store.addUser(seed.username, seed.displayName, seed.phone, crypto::hashPassword(password)));
        created.push_back({seed.username, std::move(password), seed.phone});
    }
    // Every ordered pair of distinct ids gets a contact, so each user has the other two.
    for (auto owner : ids)
        for (auto contact : ids)
            if (owner != contact)
                store.addContact(owner, contact);
    return created;
}

} // namespace tolvane
