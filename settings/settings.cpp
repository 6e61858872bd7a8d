/*
 * Reads the service URL and request signature from the environment, falling back to values fixed
 * at build time, and checks both before they are used. A URL passes only as an http or https
 * scheme followed by a DNS name, IPv4 address or bracketed IPv6 address, an optional port and at
 * most one trailing slash; messages quote it with any user name and password masked. Signature
 * messages give its length and alphabet but never its characters. LoadSettings checks the URL,
 * then the signature, stopping at the first failure, while IsLoopbackServiceUrl and
 * IsBuiltInSignature let callers ask whether the URL names this machine and whether the built-in
 * signature is still in use.
 */
#include "settings/settings.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "encoding/hex.h"

#ifndef ULVEXOCR_DEFAULT_SERVICE_URL
#error "ULVEXOCR_DEFAULT_SERVICE_URL must be defined by the build"
#endif
#ifndef ULVEXOCR_DEFAULT_SIGNATURE
#error "ULVEXOCR_DEFAULT_SIGNATURE must be defined by the build"
#endif

namespace ulvexocr {
namespace {

// Only Base64 alphabet characters pass CheckSignature, so there is no "=" padding and 64
// characters always encode 48 bytes.
constexpr std::size_t kSignatureLength = 64;

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  // The size test must come first: std::equal reads prefix.size() characters of text and would run
  // past a shorter one.
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(),
                                                    [](char a, char b) { return ToLower(a) == ToLower(b); });
}

// A DNS name or IPv4 address: dot-separated labels of letters, digits and
// inner hyphens.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label_start = 0;
  // Running to i == size closes the last label too, so empty labels are refused wherever they
  // stand: "a..b" and the trailing dot of "example.com." both fail.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      const std::string_view label = host.substr(label_start, i - label_start);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
      label_start = i + 1;
    } else if (!IsAsciiAlnum(host[i]) && host[i] != '-') {
      return false;
    }
  }
  return true;
}

// The inside of "[...]": hex digits, colons and the dots of an embedded IPv4
// address. libcurl does the full parse; this only keeps other characters out.
bool IsIpv6Literal(std::string_view address) {
  // Requiring a colon keeps bare hex such as "[abc]" or an empty "[]" out.
  return address.find(':') != std::string_view::npos &&
         std::all_of(address.begin(), address.end(),
                     [](char c) { return HexDigitValue(c) >= 0 || c == ':' || c == '.'; });
}

bool IsPort(std::string_view port) {
  // At most five digits keeps the value below 100000, so it cannot overflow; "0" and "65536" fail,
  // while leading zeros pass, so "080" is port 80.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool IsDecimal(std::string_view text, unsigned max) {
  // Three digits at most caps the value at 999; leading zeros pass, so "010" counts as 10.
  if (text.empty() || text.size() > 3) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= max;
}

bool IsLoopbackIpv4(std::string_view host) {
  std::size_t parts = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i < host.size() && host[i] != '.') continue;
    const std::string_view part = host.substr(start, i - start);
    if (!IsDecimal(part, 255) || (parts == 0 && part != "127")) return false;
    ++parts;
    start = i + 1;
  }
  return parts == 4;
}

// "::1" however it is written: groups of up to four hex digits, all zero but
// a last one of 1, with at most one "::" standing for the missing zeros.
bool IsLoopbackIpv6(std::string_view address) {
  // A second "::" anywhere after the first is refused, and ":::1" fails here because one is found
  // at index 1.
  const std::size_t gap = address.find("::");
  if (gap != std::string_view::npos && address.find("::", gap + 1) != std::string_view::npos) return false;
  std::vector<std::string_view> groups;
  const auto split = [&groups](std::string_view text) {
    if (text.empty()) return true;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != ':') continue;
      const std::string_view group = text.substr(start, i - start);
      if (group.empty() || group.size() > 4 ||
          !std::all_of(group.begin(), group.end(), [](char c) { return HexDigitValue(c) >= 0; })) {
        return false;
      }
      groups.push_back(group);
      start = i + 1;
    }
    return true;
  };
  if (gap == std::string_view::npos) {
    if (!split(address) || groups.size() != 8) return false;
  } else {
    // With "::" at least one group stands elided, so seven written groups is the most; for "::1"
    // the left side is empty and gives no groups, the right gives {"1"}.
    if (!split(address.substr(0, gap)) || !split(address.substr(gap + 2)) || groups.size() > 7) return false;
    if (address.substr(gap + 2).empty()) return false;  // "::" alone or "x::" ends in zeros
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    unsigned value = 0;
    for (char c : groups[i]) value = value * 16 + static_cast<unsigned>(HexDigitValue(c));
    // Every group must be zero but the last, which must be 1: "0:0::1" gives {0,0,1} and passes,
    // "::2" fails.
    if (value != (i + 1 == groups.size() ? 1U : 0U)) return false;
  }
  return !groups.empty();
}

// The URL in quotes for a message, with everything from the end of the
// scheme to the last "@" masked: that is where a user name and password
// would stand, and the message may be shown or logged.
std::string QuotedUrl(std::string_view url) {
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return "\"" + std::string(url) + "\"";
  const std::size_t scheme_end = url.find("://");
  // Without a scheme before the "@", masking starts at the beginning: "u@h" becomes "***@h".
  const std::size_t start = scheme_end != std::string_view::npos && scheme_end < at ? scheme_end + 3 : 0;
  return "\"" + std::string(url.substr(0, start)) + "***" + std::string(url.substr(at)) + "\"";
}

// Reads a setting from the environment, else the build default; `source`
// tells which one it was, for the message.
std::string ReadSetting(const char* name, const char* build_default, std::string& source) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset and the build default is used.
  if (value != nullptr && *value != '\0') {
    source = " (environment)";
    return value;
  }
  source = " (build default)";
  return build_default;
}

// The value is a secret, so the messages describe it without quoting any of it.
std::expected<std::string, std::string> CheckSignature(const std::string& signature, std::string_view name) {
  // Length is checked first so the message can give the count without showing any character.
  if (signature.size() != kSignatureLength) {
    return std::unexpected(std::string(name) + ": must be " + std::to_string(kSignatureLength) +
                           " Base64 characters, not " + std::to_string(signature.size()));
  }
  const bool alphabet_only = std::all_of(signature.begin(), signature.end(),
                                         [](char c) { return IsAsciiAlnum(c) || c == '+' || c == '/'; });
  if (!alphabet_only) {
    return std::unexpected(std::string(name) +
                           ": may hold only the Base64 characters A-Z, a-z, 0-9, \"+\" and \"/\"");
  }
  return signature;
}

}  // namespace

std::expected<std::string, std::string> ValidateServiceUrl(const std::string& url, std::string_view name) {
  const auto failure = [&](std::string_view what) {
    return std::unexpected(std::string(name) + ": " + QuotedUrl(url) + " " + std::string(what));
  };
  std::string_view rest = url;
  std::string scheme;
  if (StartsWithIgnoringCase(rest, "http://")) {
    scheme = "http://";
  } else if (StartsWithIgnoringCase(rest, "https://")) {
    scheme = "https://";
  } else {
    return failure("must start with http:// or https://");
  }
  rest.remove_prefix(scheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    return failure("must have no path, query or fragment after the host and port");
  }
  // A path was already refused, so any "@" left can only be user information.
  if (rest.find('@') != std::string_view::npos) {
    return failure("must not contain a user name or password");
  }

  std::string_view host = rest;
  std::string_view port;
  bool has_port = false;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return failure("has an IPv6 address without its closing \"]\"");
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return failure("has something other than a port after the IPv6 address");
      port = after.substr(1);
      has_port = true;
    }
    // The brackets are stripped before the check; "[::1]:" still fails later, since its port is
    // empty.
    if (!IsIpv6Literal(host.substr(1, host.size() - 2))) return failure("has a malformed IPv6 address");
  } else {
    // The first colon splits host from port, so "h:1:2" gives port "1:2", which IsPort refuses.
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return failure("has no host");
    if (!IsHostName(host)) {
      return failure("has a malformed host: only letters, digits, hyphens and dots are allowed");
    }
  }
  if (has_port && !IsPort(port)) return failure("has a malformed port: it must be a number from 1 to 65535");
  // The result is the lower-cased scheme and the rest with its trailing slash removed.
  return scheme + std::string(rest);
}

const char* DefaultServiceUrl() { return ULVEXOCR_DEFAULT_SERVICE_URL; }

bool IsUntouchedLocalServiceUrl() {
  // True only when the variable is unset or empty and the build default equals kLocalServiceUrl.
  const char* value = std::getenv(kServiceUrlSetting);
  return (value == nullptr || *value == '\0') && std::string_view(DefaultServiceUrl()) == kLocalServiceUrl;
}

std::expected<std::string, std::string> ValidateServiceUrl(const std::string& url) {
  return ValidateServiceUrl(url, kServiceUrlSetting);
}

bool IsLoopbackServiceUrl(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  // A URL without "://" is read from its start.
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    return close != std::string_view::npos && IsLoopbackIpv6(rest.substr(1, close - 1));
  }
  // The host ends at the first ":" or "/", and is lower-cased so "LOCALHOST" also counts.
  rest = rest.substr(0, rest.find_first_of(":/"));
  std::string host(rest);
  std::transform(host.begin(), host.end(), host.begin(), ToLower);
  // Any host under ".localhost" counts as loopback, as do IPv4 addresses of the form 127.x.x.x.
  return host == "localhost" || std::string_view(host).ends_with(".localhost") || IsLoopbackIpv4(host);
}

std::expected<std::string, std::string> ValidateSignature(const std::string& signature) {
  return CheckSignature(signature, kSignatureSetting);
}

std::expected<std::string, std::string> LoadServiceUrl() {
  std::string source;
  const std::string url = ReadSetting(kServiceUrlSetting, ULVEXOCR_DEFAULT_SERVICE_URL, source);
  return ValidateServiceUrl(url, std::string(kServiceUrlSetting) + source);
}

std::expected<std::string, std::string> LoadSignature() {
  std::string source;
  const std::string signature = ReadSetting(kSignatureSetting, ULVEXOCR_DEFAULT_SIGNATURE, source);
  return CheckSignature(signature, std::string(kSignatureSetting) + source);
}

bool IsBuiltInSignature(std::string_view signature) { return signature == ULVEXOCR_DEFAULT_SIGNATURE; }

std::expected<Settings, std::string> LoadSettings() {
  auto url = LoadServiceUrl();
  if (!url) return std::unexpected(url.error());
  auto signature = LoadSignature();
  if (!signature) return std::unexpected(signature.error());
  // The third field reads the environment once more, after both checks have passed.
  return Settings{std::move(*url), std::move(*signature), IsUntouchedLocalServiceUrl()};
}

}  // namespace ulvexocr
