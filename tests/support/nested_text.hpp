#pragma once
// Text nested as deep as a test needs, for the limits on nesting.
#include <cstddef>
#include <string>
#include <string_view>

namespace vardel::test_support {

// `depth` times `open`, `inner`, then as many times `close`.
inline std::string nested(std::string_view open, std::string_view close, std::size_t depth,
                          std::string_view inner = "") {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

}  // namespace vardel::test_support
