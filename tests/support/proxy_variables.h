#pragma once

#include <string>

// Keeping the clients a test runs off any proxy.
namespace ulvexocr::testing {

// Whether `name` is one of the proxy variables that libcurl reads
// (http_proxy, all_proxy, no_proxy... in both cases). Linux only.
bool IsProxyVariable(const std::string& name);

// Removes the proxy variables that libcurl reads from this process, so that
// a client run in the test talks to the test's servers directly whatever
// the machine's settings.
void ClearProxyVariables();

}  // namespace ulvexocr::testing
