/*
 * Pins down the order in which profiles are shown. The first test checks the lower-casing with
 * literal UTF-8 bytes, and the second checks the sort that lists profiles by name.
 */
#include <gtest/gtest.h>

#include "runtime/snapshot/display_order.hpp"
#include "tests/support/records.hpp"

namespace vardel::runtime {
namespace {

// Results may differ in length from the input: the two-byte "İ" becomes three bytes, and the
// three-byte Kelvin sign becomes the single byte "k". Sigma depends on its place in the word.
TEST(UnicodeLowercase, Table) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"Alpha", "alpha"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},                          // ÄRGER
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                   // İstanbul: full mapping
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                  // ΟΣ: final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                  // ΣΟ: medial sigma
      {"\xCE\xA3", "\xCF\x83"},                                  // Σ alone
      {"\xD0\x96\xD0\xBA", "\xD0\xB6\xD0\xBA"},                  // Жк
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // DESERET CAPITAL LONG I
      {"\xE2\x84\xAA", "k"},                                     // KELVIN SIGN
      {"123 _-", "123 _-"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lowercase(c.input), c.expected) << c.input;
}

// "Alpha" (2) and "alpha" (3) compare equal once lower-cased, so 2 stays ahead of 3 only because
// the sort is stable.
TEST(DisplayOrder, SortsByLowerCasedNameAndKeepsStoredOrderForTies) {
  using test_support::sample_profile;
  std::vector<store::ClientProfile> profiles{sample_profile("1", "beta"), sample_profile("2", "Alpha"),
                                             sample_profile("3", "alpha"), sample_profile("4", "\xC3\x84ther"),
                                             sample_profile("5", "Zeta")};
  sort_for_display(profiles);
  std::vector<std::string> ids;
  for (const auto& p : profiles) ids.push_back(p.id);
  // "äther" sorts after "zeta" by bytes (0xC3 > 'z').
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "1", "5", "4"}));
}

}  // namespace
}  // namespace vardel::runtime
