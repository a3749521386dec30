// Which held connection ends to make room for a new one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/page_server/stranger_cap.hpp"

namespace vardel::shell::page_server {
namespace {

TEST(StrangerCap, AdmittingPastTheCapEndsTheOldestStillWaiting) {
  struct Step {
    const char* action;  // "admit", or "leave N" for the N-th admitted
    std::vector<int> ended;  // all ended so far
    std::size_t count;
  };
  const Step steps[] = {
      {"admit", {}, 1},        {"admit", {}, 2},  {"admit", {}, 3},        // 0 1 2
      {"admit", {0}, 3},                                                   // 1 2 3
      {"leave 1", {0}, 2},                                                 // 2 3 (1 trusted)
      {"admit", {0}, 3},                                                   // 2 3 4
      {"admit", {0, 2}, 3},                                                // 3 4 5
      {"leave 2", {0, 2}, 3},                                              // ended already: nothing
      {"admit", {0, 2, 3}, 3},                                             // 4 5 6
  };
  StrangerCap cap(3);
  std::vector<int> ended;
  std::vector<std::optional<StrangerCap::Slot>> slots;
  for (const auto& step : steps) {
    const std::string action = step.action;
    SCOPED_TRACE(action + " after " + std::to_string(slots.size()) + " admitted");
    if (action == "admit") {
      const int number = static_cast<int>(slots.size());
      slots.emplace_back(cap.admit([&ended, number] { ended.push_back(number); }));
    } else {
      slots.at(std::stoul(action.substr(6)))->leave();
    }
    EXPECT_EQ(ended, step.ended);
    EXPECT_EQ(cap.count(), step.count);
  }
  // A slot that goes frees its place; one that was ended frees nothing twice.
  slots[4].reset();
  slots[0].reset();
  EXPECT_EQ(cap.count(), 2u);
  slots.clear();
  EXPECT_EQ(cap.count(), 0u);
  EXPECT_EQ(ended, (std::vector<int>{0, 2, 3}));
}

}  // namespace
}  // namespace vardel::shell::page_server
