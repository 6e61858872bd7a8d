/*
 * Recognises proxy variables by their name ending in "_proxy" in any letter case, and removes
 * every such variable from this process's environment.
 */
#include "tests/support/proxy_variables.h"

#include <cstdlib>
#include <vector>

extern char** environ;

namespace ulvexocr::testing {

bool IsProxyVariable(const std::string& name) {
  std::string lower = name;
  // Only ASCII letters are lowered, so HTTPS_PROXY matches but NOPROXY does not.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.ends_with("_proxy");
}

void ClearProxyVariables() {
  // Names are gathered first and unset afterwards, because unsetenv changes the environ array
  // being walked.
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    if (IsProxyVariable(name)) names.push_back(name);
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

}  // namespace ulvexocr::testing
