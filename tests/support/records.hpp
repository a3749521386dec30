#pragma once
// The sample records every suite builds on: complete, valid, and plain enough that a
// test states only the fields it is about.
#include <cstdint>
#include <string>

#include "store/records.hpp"

namespace vardel::test_support {

// A valid profile with ordinary values ("https://broker.example", token "token", ports
// 28167 and 21167, helper peer "desk").
store::ClientProfile sample_profile(std::string id, std::string name);

// A valid share on 127.0.0.1, named "Office " + id, for the user "alice" with a password
// that holds a space ("s3cret pass").
store::SharedProxy sample_share(std::string id, store::ShareProtocol protocol = store::ShareProtocol::socks,
                                std::uint16_t port = 1080);

}  // namespace vardel::test_support
