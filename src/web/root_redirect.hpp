#pragma once

#include <string>

#include "http/message.hpp"

namespace quorvane::web {

// The service's root address leads to the web page: GET and HEAD of "/"
// answer 302 with the target in Location; every other request goes to next
// unchanged, so every other path keeps its answer.
http::Handler withRootRedirect(std::string target, http::Handler next);

}  // namespace quorvane::web
