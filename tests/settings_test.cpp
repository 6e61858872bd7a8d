// The two settings: what a service URL and a signature may be, and how the
// environment overrides the build's defaults.

#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace ulvexocr {
namespace {

constexpr char kSignature[] = "Kp5m/O0SxvI6+oLdkSPjrQdh2gD7CwyRW1cKSG5CHAjzx4IzNg/J87yvPAslcQLW";

TEST(SettingsTest, AcceptsServiceUrls) {
  struct {
    const char* url;
    const char* normalised;
  } const cases[] = {
      {"http://127.0.0.1:8086", "http://127.0.0.1:8086"},
      {"http://localhost", "http://localhost"},
      {"https://ocr.example.com", "https://ocr.example.com"},
      {"https://ocr.example.com:443/", "https://ocr.example.com:443"},
      {"HTTP://Example.COM", "http://Example.COM"},
      {"http://my-host.local:65535", "http://my-host.local:65535"},
      {"http://[::1]:8086", "http://[::1]:8086"},
      {"http://[::ffff:127.0.0.1]", "http://[::ffff:127.0.0.1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto result = ValidateServiceUrl(c.url);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.normalised);
  }
}

TEST(SettingsTest, RejectsServiceUrlsSayingWhy) {
  struct {
    const char* url;
    const char* reason;
  } const cases[] = {
      {"", "http:// or https://"},
      {"127.0.0.1:8086", "http:// or https://"},
      {"ftp://example.com", "http:// or https://"},
      {"http:/example.com", "http:// or https://"},
      {"http://", "no host"},
      {"http://:8086", "no host"},
      {"http://example.com/ocr", "no path"},
      {"http://example.com//", "no path"},
      {"http://example.com?x=1", "no path, query"},
      {"http://example.com#top", "fragment"},
      {"http://user:pw@example.com", "user name"},
      {"http://exa mple.com", "malformed host"},
      {"http://example.com.", "malformed host"},
      {"http://-example.com", "malformed host"},
      {"http://example_host", "malformed host"},
      {"http://example.com:", "malformed port"},
      {"http://example.com:0", "malformed port"},
      {"http://example.com:65536", "malformed port"},
      {"http://example.com:80a", "malformed port"},
      {"http://example.com:8086:1", "malformed port"},
      {"http://[::1", "closing"},
      {"http://[::1]x", "other than a port"},
      {"http://[example]", "IPv6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto result = ValidateServiceUrl(c.url);
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_TRUE(result.error().starts_with("ULVEXOCR_SERVICE_URL: ")) << result.error();
    EXPECT_NE(result.error().find(c.reason), std::string::npos) << result.error();
  }
  EXPECT_TRUE(ValidateServiceUrl("ftp://x", "--url").error().starts_with("--url: "));
}

// A password written into the URL is a secret like the signature: whatever
// else is wrong with the URL, the message must not repeat it.
TEST(SettingsTest, UrlMessagesMaskUserAndPassword) {
  const char* const urls[] = {
      "http://user:s3cret@example.com",
      "ftp://user:s3cret@example.com",
      "http://user:s3cret@example.com/path",
      "http:/user:s3cret@example.com",
      "user:s3cret@example.com",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    const auto result = ValidateServiceUrl(url);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().find("s3cret"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("***@example.com"), std::string::npos) << result.error();
  }
}

TEST(SettingsTest, SignatureIsCheckedWithoutBeingShown) {
  EXPECT_EQ(ValidateSignature(kSignature), kSignature);
  const std::string valid = kSignature;
  struct {
    const char* name;
    std::string signature;
    const char* reason;
  } const cases[] = {
      {"empty", "", "64 Base64 characters, not 0"},
      {"one short", valid.substr(1), "not 63"},
      {"one long", valid + "A", "not 65"},
      {"padding", valid.substr(1) + "=", "only the Base64 characters"},
      {"URL-safe alphabet", "-" + valid.substr(1), "only the Base64 characters"},
      {"space", valid.substr(0, 32) + " " + valid.substr(33), "only the Base64 characters"},
      {"already percent-encoded", "Kp5m%2FO0SxvI6%2BoLdkSPjrQdh2gD7CwyRW1cKSG5CHAjzx4IzNg%2FJ87yvPA",
       "only the Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ValidateSignature(c.signature);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("ULVEXOCR_SIGNATURE: ")) << result.error();
    EXPECT_NE(result.error().find(c.reason), std::string::npos) << result.error();
    if (c.signature.size() > 3) {
      // Not even a fair part of it: a third would already give much away.
      EXPECT_EQ(result.error().find(c.signature.substr(0, c.signature.size() / 3)), std::string::npos)
          << result.error();
    }
  }
}

// Which service URLs keep off a proxy: only those that cannot leave the machine.
TEST(SettingsTest, TellsLoopbackUrls) {
  struct {
    const char* url;
    bool loopback;
  } const cases[] = {
      {"http://127.0.0.1:8086", true},
      {"http://127.0.0.1", true},
      {"https://127.255.254.1:443", true},
      {"http://localhost:8086", true},
      {"http://LocalHost", true},
      {"http://ocr.localhost:1", true},
      {"http://[::1]:8086", true},
      {"http://[0:0:0:0:0:0:0:1]", true},
      {"http://[0000::0001]", true},
      {"http://128.0.0.1", false},
      {"http://10.127.0.1", false},
      {"http://127.0.0.1.example.com", false},
      {"http://127.0.0", false},
      {"http://127.0.0.256", false},
      {"http://localhost.example.com", false},
      {"http://mylocalhost", false},
      {"http://[::]", false},
      {"http://[::2]", false},
      {"http://[1::1]", false},
      {"http://[::1:1]", false},
      {"https://ocr.example.com", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ValidateServiceUrl(c.url).has_value()) << c.url;
    EXPECT_EQ(IsLoopbackServiceUrl(*ValidateServiceUrl(c.url)), c.loopback) << c.url;
  }
}

// Sets or unsets an environment variable for one scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable on Windows, as unsetting does here.
    _putenv_s(name_, value ? value->c_str() : "");
#else
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
#endif
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SettingsTest, EnvironmentOverridesBuildDefaults) {
  const std::string other_signature(64, 'Q');
  struct {
    const char* name;
    std::optional<std::string> url_env, signature_env;
    std::string url;
    std::optional<std::string> signature;  // nullopt: the build default, whatever it is
    bool untouched;                        // unless the build changed the default URL
  } const cases[] = {
      {"neither set", std::nullopt, std::nullopt, DefaultServiceUrl(), std::nullopt, true},
      {"both empty count as unset", "", "", DefaultServiceUrl(), std::nullopt, true},
      {"URL set", "https://ocr.example.com:8443/", std::nullopt, "https://ocr.example.com:8443", std::nullopt,
       false},
      // Set, even to the same address: someone runs a service there.
      {"URL set to the default", kLocalServiceUrl, std::nullopt, kLocalServiceUrl, std::nullopt, false},
      {"signature set", std::nullopt, other_signature, DefaultServiceUrl(), other_signature, true},
  };
  const bool build_kept_default = std::string_view(DefaultServiceUrl()) == kLocalServiceUrl;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv url(kServiceUrlSetting, c.url_env);
    const ScopedEnv signature(kSignatureSetting, c.signature_env);
    const auto settings = LoadSettings();
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->service_url, c.url);
    EXPECT_EQ(settings->may_start_local_service, c.untouched && build_kept_default);
    EXPECT_EQ(IsUntouchedLocalServiceUrl(), c.untouched && build_kept_default);
    if (c.signature) {
      EXPECT_EQ(settings->signature, *c.signature);
    } else {
      EXPECT_TRUE(ValidateSignature(settings->signature).has_value());
    }
  }
}

TEST(SettingsTest, MalformedEnvironmentNamesTheSetting) {
  const std::string bad_signature = std::string(kSignature).substr(0, 60) + "!!!!";
  struct {
    const char* name;
    std::optional<std::string> url_env, signature_env;
    const char* message_start;
  } const cases[] = {
      {"URL", "http://example.com/path", std::nullopt, "ULVEXOCR_SERVICE_URL (environment): "},
      {"signature", std::nullopt, bad_signature, "ULVEXOCR_SIGNATURE (environment): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv url(kServiceUrlSetting, c.url_env);
    const ScopedEnv signature(kSignatureSetting, c.signature_env);
    const auto settings = LoadSettings();
    ASSERT_FALSE(settings.has_value());
    EXPECT_TRUE(settings.error().starts_with(c.message_start)) << settings.error();
    EXPECT_EQ(settings.error().find(bad_signature.substr(0, 20)), std::string::npos) << settings.error();
  }
}

}  // namespace
}  // namespace ulvexocr
