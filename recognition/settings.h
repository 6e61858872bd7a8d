#pragma once

#include <expected>
#include <string>

namespace ulvexocr {

// Where and how the client reaches the recognition service.
struct Settings {
  // "http://" or "https://", a host and an optional port, no path.
  std::string service_url;
  // The 64-character Base64 signature of the request. A secret: never print it.
  std::string signature;
};

// Names of the two settings, as environment variables and CMake cache entries.
inline constexpr char kServiceUrlSetting[] = "ULVEXOCR_SERVICE_URL";
inline constexpr char kSignatureSetting[] = "ULVEXOCR_SIGNATURE";

// Checks a service URL; on failure the message names the setting and what is
// wrong with the value.
std::expected<std::string, std::string> ValidateServiceUrl(const std::string& url);

// Checks a signature; the message never contains the value.
std::expected<std::string, std::string> ValidateSignature(const std::string& signature);

// The build defaults, each overridden by its environment variable when set.
// Fails with a message that names the malformed setting.
std::expected<Settings, std::string> LoadSettings();

}  // namespace ulvexocr
