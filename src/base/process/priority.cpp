#include "base/process/priority.h"

namespace corvel {

namespace {

struct ClassNice {
  uint32_t priorityClass;
  int nice;
};

// From the lowest priority to the highest.
constexpr ClassNice kClasses[] = {
    {kIdlePriorityClass, 19},        {kBelowNormalPriorityClass, 10}, {kNormalPriorityClass, 0},
    {kAboveNormalPriorityClass, -5}, {kHighPriorityClass, -10},       {kRealtimePriorityClass, -20},
};

}  // namespace

std::optional<int> niceForPriorityClass(uint32_t priorityClass) {
  for (const auto& c : kClasses)
    if (c.priorityClass == priorityClass) return c.nice;
  return std::nullopt;
}

uint32_t priorityClassForNice(int nice) {
  // The first class (lowest priority first) whose nice value is no further away than the
  // next one's: ties go to the lower priority.
  for (size_t i = 0; i + 1 < std::size(kClasses); ++i) {
    const int here = kClasses[i].nice - nice;
    const int next = nice - kClasses[i + 1].nice;
    if ((here < 0 ? -here : here) <= (next < 0 ? -next : next)) return kClasses[i].priorityClass;
  }
  return kClasses[std::size(kClasses) - 1].priorityClass;
}

}  // namespace corvel
