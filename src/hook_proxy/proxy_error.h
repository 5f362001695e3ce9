// The failure value shared by the hook proxy's steps: a stable snake_case code and a sentence.
// The proxy never shows these to the agent; they exist so each step can say why it refused.
#pragma once

#include <string>

namespace tavik::hook_proxy {

struct ProxyError {
  std::string code;
  std::string message;
};

}  // namespace tavik::hook_proxy
