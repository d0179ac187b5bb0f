// The text side of detection: compiling a catalogue pattern, finding the distinct values it
// matches, and replacing a value by its placeholder.
//
// Patterns run on RE2: UTF-8, leftmost-first alternation, no look-around or back-references, and a
// bounded compile memory, so a hostile pattern or text costs time linear in the text. Its `\d`,
// `\w`, `\s` and `\b` are ASCII classes; `\p{...}` gives the Unicode ones.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace re2 {
class RE2;
}

namespace quarn::secrets {

// Memory RE2 may use for one compiled pattern (its program and match caches).
inline constexpr long long kPatternMaxMem = 8 << 20;

class CompiledPattern {
 public:
  // The compiler's message on failure.
  static Result<CompiledPattern, std::string> compile(std::string_view regex);

  // The same, from a process-wide cache keyed on the pattern text: compiling is a pure function of
  // the text, and a compiled pattern is safe to match from several threads at once. The cache is
  // bounded (it starts over when full); a pattern that does not compile is not kept.
  static Result<std::shared_ptr<const CompiledPattern>, std::string> shared(std::string_view regex);

  CompiledPattern(CompiledPattern&&) noexcept;
  CompiledPattern& operator=(CompiledPattern&&) noexcept;
  ~CompiledPattern();

  // The distinct matched substrings of `text` in order of first match: non-overlapping matches
  // from left to right. An empty match is no value: it is skipped and the search goes on one code
  // point further. A match that is not whole UTF-8 characters (`\C` matches one byte) is skipped.
  std::vector<std::string> distinct_matches(std::string_view text) const;

 private:
  explicit CompiledPattern(std::unique_ptr<re2::RE2> re);
  std::unique_ptr<re2::RE2> re_;
};

// `text` with every occurrence of `needle` (not empty) replaced by `with`, scanning left to right
// over non-overlapping occurrences.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view with);

}  // namespace quarn::secrets
