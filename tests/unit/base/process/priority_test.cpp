/*
 * Checks the mapping between priority-class constants and nice values, and that the process can
 * switch classes and return. Setting a class uses one fixed nice value per class. Reading one back
 * maps any nice value to the nearest class, and values past either end map to the end classes.
 */
#include "base/process/priority.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(ProcessPriority, ClassesStandForNiceValues) {
  // Any value that is not one of the six class constants, such as 0, 1 or 0x41, maps to no nice
  // value.
  const std::pair<uint32_t, std::optional<int>> cases[] = {
      {kIdlePriorityClass, 19}, {kBelowNormalPriorityClass, 10}, {kNormalPriorityClass, 0},
      {kAboveNormalPriorityClass, -5}, {kHighPriorityClass, -10}, {kRealtimePriorityClass, -20},
      {0, std::nullopt}, {1, std::nullopt}, {0x41, std::nullopt}, {0xffffffffu, std::nullopt},
  };
  for (const auto& [cls, nice] : cases) EXPECT_EQ(niceForPriorityClass(cls), nice) << cls;
}

TEST(ProcessPriority, NiceValuesReadBackAsTheNearestClass) {
  // Ties go to the higher nice value. For example, 5 is 5 away from both 10 and 0 and reads as
  // below normal, and -15 is equally far from -10 and -20 and reads as high.
  const std::pair<int, uint32_t> cases[] = {
      {19, kIdlePriorityClass},        {15, kIdlePriorityClass},         {14, kBelowNormalPriorityClass},
      {10, kBelowNormalPriorityClass}, {5, kBelowNormalPriorityClass},   {4, kNormalPriorityClass},
      {0, kNormalPriorityClass},       {-2, kNormalPriorityClass},       {-3, kAboveNormalPriorityClass},
      {-7, kAboveNormalPriorityClass}, {-8, kHighPriorityClass},         {-15, kHighPriorityClass},
      {-16, kRealtimePriorityClass},   {-20, kRealtimePriorityClass},    {40, kIdlePriorityClass},
      {-40, kRealtimePriorityClass},
  };
  for (const auto& [nice, cls] : cases) EXPECT_EQ(priorityClassForNice(nice), cls) << nice;
}

// The process goes to the idle class and back; whatever it ran at before is put back.
TEST(ProcessPriority, SetsAndReadsTheClassOfTheProcess) {
  auto before = getProcessPriorityClass();
  ASSERT_TRUE(before.has_value()) << before.error().message();
  for (const uint32_t cls : {kIdlePriorityClass, kBelowNormalPriorityClass, kNormalPriorityClass}) {
    ASSERT_TRUE(setProcessPriorityClass(cls).has_value()) << cls;
    auto now = getProcessPriorityClass();
    ASSERT_TRUE(now.has_value()) << now.error().message();
    EXPECT_EQ(*now, cls);
  }
  EXPECT_FALSE(setProcessPriorityClass(12345).has_value());
  // Puts back whatever class the process ran at before the test.
  EXPECT_TRUE(setProcessPriorityClass(*before).has_value());
}

}  // namespace
}  // namespace corvel
