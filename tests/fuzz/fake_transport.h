// Stands in for the HTTP exchange at link time: every request is answered
// with the body the fuzzer supplies, so the reply readers run without a
// network.
#pragma once

#include <string>

namespace fuzz {

void setReply(std::string body);

}  // namespace fuzz
