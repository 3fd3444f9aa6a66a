// The service manager of this host as the shell builds it: on a systemd host
// the user unit goes under the configuration directory the platform layer
// finds ($XDG_CONFIG_HOME when absolute, else home/".config"), unless the
// caller names one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "desktop/core/service_manager.h"
#include "desktop/core/systemd_manager.h"

namespace zorvane::desktop {
namespace {

// Sets $XDG_CONFIG_HOME (or unsets it) for one case and puts it back.
class ConfigHomeVariable {
 public:
  explicit ConfigHomeVariable(const std::optional<std::string>& value) {
    if (const char* was = std::getenv("XDG_CONFIG_HOME")) was_ = was;
    if (value) {
      ::setenv("XDG_CONFIG_HOME", value->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  ~ConfigHomeVariable() {
    if (was_) {
      ::setenv("XDG_CONFIG_HOME", was_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  ConfigHomeVariable(const ConfigHomeVariable&) = delete;
  ConfigHomeVariable& operator=(const ConfigHomeVariable&) = delete;

 private:
  std::optional<std::string> was_;
};

TEST(NativeServiceManager, TheUserUnitGoesUnderTheUsersConfigurationDirectory) {
  const struct {
    const char* name;
    std::optional<std::string> xdg_config_home;
    std::optional<std::filesystem::path> config_home;
    std::filesystem::path unit;
  } cases[] = {
      {"no XDG_CONFIG_HOME", std::nullopt, std::nullopt, "/home/ann/.config/systemd/user/com.qdz.zorvane.service"},
      {"XDG_CONFIG_HOME absolute", "/xdg/config", std::nullopt, "/xdg/config/systemd/user/com.qdz.zorvane.service"},
      {"XDG_CONFIG_HOME relative", "config", std::nullopt, "/home/ann/.config/systemd/user/com.qdz.zorvane.service"},
      {"XDG_CONFIG_HOME empty", "", std::nullopt, "/home/ann/.config/systemd/user/com.qdz.zorvane.service"},
      {"the caller's directory", "/xdg/config", "/given", "/given/systemd/user/com.qdz.zorvane.service"},
  };
  const Result<ServiceLabel> label = ServiceLabel::parse("com.qdz.zorvane");
  ASSERT_TRUE(label);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigHomeVariable variable(c.xdg_config_home);
    ServiceManagerOptions options;
    options.home = "/home/ann";
    options.config_home = c.config_home;
    Result<std::unique_ptr<ServiceManager>> manager = native_service_manager(options);
    ASSERT_TRUE(manager) << manager.error();
    const auto* systemd = dynamic_cast<const SystemdManager*>(manager->get());
    if (systemd == nullptr) GTEST_SKIP() << "this host's service manager is not systemd";
    EXPECT_EQ(systemd->unit_path(*label), c.unit);
  }
}

}  // namespace
}  // namespace zorvane::desktop
