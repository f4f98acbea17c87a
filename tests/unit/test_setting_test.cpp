// The settings that tests give the platform layer through the environment: which texts are a
// number of seconds.
#include "platform/posix/test_setting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

TEST(TestSettingTest, OnlyANumberOfSecondsAboveZeroAndBelowAMillionCounts) {
  struct Case {
    const char* value;  ///< nullptr: unset
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"0.05", 0.05},        {"10", 10.0},          {"999999", 999999.0}, {nullptr, std::nullopt},
      {"", std::nullopt},    {"0", std::nullopt},   {"-1", std::nullopt}, {"1e6", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"2s", std::nullopt}, {"soon", std::nullopt},
  };
  constexpr const char* kName = "UPDATER_TEST_SETTING_TEST";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv(kName, c.value, 1);
    } else {
      ::unsetenv(kName);
    }
    EXPECT_EQ(platform::posix::secondsSetting(kName), c.expected);
  }
  ::unsetenv(kName);
}

}  // namespace
