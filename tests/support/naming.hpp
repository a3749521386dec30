#pragma once
// Names of parameterised test cases made of words, so that each case has a stable
// name that `ctest -R` can pick.
#include <string>
#include <string_view>

namespace vardel::test_support {

// The words of a label: ASCII letters and digits kept, every run of anything else one
// underscore ("100 lines keep the last 40" -> "100_lines_keep_the_last_40").
inline std::string words_of(std::string_view label) {
  std::string name;
  bool gap = false;
  for (char c : label) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word) {
      gap = !name.empty();
      continue;
    }
    if (gap) name.push_back('_');
    gap = false;
    name.push_back(c);
  }
  return name.empty() ? "unnamed" : name;
}

// The name generator for cases that carry a `label`.
struct CaseLabel {
  template <class Info>
  std::string operator()(const Info& info) const {
    return words_of(info.param.label);
  }
};

}  // namespace vardel::test_support
