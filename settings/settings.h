#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ulvexocr {

// Where and how the client reaches the recognition service.
struct Settings {
  // "http://" or "https://", a host and an optional port, no path.
  std::string service_url;
  // The 64-character Base64 signature of the request. A secret: never print it.
  std::string signature;
  // True when service_url is kLocalServiceUrl because nothing changed it
  // (neither the environment nor the build): then a client may start the
  // local service itself when nothing answers there.
  bool may_start_local_service = false;
};

// The local service's own address, the service URL the program ships with.
inline constexpr char kLocalServiceUrl[] = "http://127.0.0.1:8086";

// Names of the two settings, as environment variables and CMake cache entries.
inline constexpr char kServiceUrlSetting[] = "ULVEXOCR_SERVICE_URL";
inline constexpr char kSignatureSetting[] = "ULVEXOCR_SIGNATURE";

// The service URL that the build chose, used when the environment sets none.
// (The signature's build default has no such accessor: it is a secret.)
const char* DefaultServiceUrl();

// Checks a service URL; on failure the message names the setting and what is
// wrong with the value (quoted, with any user name and password masked). The
// scheme may be written in any case and one final "/" may follow the host or
// port; the value returned has a lower-case scheme and no final "/".
std::expected<std::string, std::string> ValidateServiceUrl(const std::string& url);

// The same, with `name` (such as "--url") instead of the setting's name at the
// start of the message.
std::expected<std::string, std::string> ValidateServiceUrl(const std::string& url, std::string_view name);

// Whether the host of `url`, a URL that ValidateServiceUrl accepted, is a
// loopback address: "localhost" or a name ending in ".localhost", an IPv4
// address 127.x.x.x written as four decimal numbers, or the IPv6 address ::1
// in any of its spellings. Traffic to such a host stays on this machine.
bool IsLoopbackServiceUrl(std::string_view url);

// Checks a signature: 64 characters of the Base64 alphabet (A-Z, a-z, 0-9,
// "+", "/"), the rule the client and the service share. The message names
// the setting and never contains the value.
std::expected<std::string, std::string> ValidateSignature(const std::string& signature);

// Whether the service URL is the untouched default: ULVEXOCR_SERVICE_URL is
// unset (or empty) and the build kept kLocalServiceUrl.
bool IsUntouchedLocalServiceUrl();

// The build defaults, each overridden by its environment variable when set.
// Fails with a message that names the malformed setting.
std::expected<Settings, std::string> LoadSettings();

// The two halves of LoadSettings, for a caller that takes one of them from
// elsewhere (the command line's --url). A variable that is set but empty
// counts as unset.
std::expected<std::string, std::string> LoadServiceUrl();
std::expected<std::string, std::string> LoadSignature();

// Whether `signature` is the one built into every client of this build,
// which anyone who has a client can read: no secret for a shared service.
bool IsBuiltInSignature(std::string_view signature);

}  // namespace ulvexocr
