#pragma once
#include <expected>
#include <string>

#include "shell/page_server/page_access.hpp"

namespace vardel::shell::page_server {

// A new secret and session value from the system's random source (256 bits each).
std::expected<Credentials, std::string> make_credentials();

}  // namespace vardel::shell::page_server
