#pragma once

#include <string>
#include <vector>

namespace tolvane {

class Store;

struct DemoUser {
    std::string username;
    std::string password;
    std::string phone;
};

// On an empty database: a few users who all have each other as contacts, with fresh random
// passwords. Returns them (to be shown once), or nothing when the database already has users.
std::vector<DemoUser> seedDemoUsers(Store& store);

} // namespace tolvane
