#include "secrets/service/scan.hpp"

#include "secrets/core/cipher.hpp"

#include <re2/re2.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace quarn::secrets {
namespace {

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray continuation byte, so
// the search always moves on).
std::size_t code_point_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

Result<CompiledPattern, std::string> CompiledPattern::compile(std::string_view regex) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kPatternMaxMem);
  auto re = std::make_unique<RE2>(re2::StringPiece(regex.data(), regex.size()), options);
  if (!re->ok()) return fail(re->error());
  return CompiledPattern(std::move(re));
}

Result<std::shared_ptr<const CompiledPattern>, std::string> CompiledPattern::shared(std::string_view regex) {
  // A catalogue holds a handful of patterns; the bound only keeps a stream of ever new ones from
  // growing the cache without end.
  constexpr std::size_t kMaxCached = 256;
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const CompiledPattern>> cache;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = cache.find(std::string(regex)); it != cache.end()) return it->second;
  }
  // Compiled outside the lock: two threads may compile one new pattern at once, and either result
  // is the same.
  auto compiled = compile(regex);
  if (!compiled) return fail(std::move(compiled.error()));
  auto entry = std::make_shared<const CompiledPattern>(std::move(*compiled));
  std::lock_guard<std::mutex> lock(mu);
  if (cache.size() >= kMaxCached) cache.clear();
  cache.emplace(std::string(regex), entry);
  return entry;
}

CompiledPattern::CompiledPattern(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
CompiledPattern::CompiledPattern(CompiledPattern&&) noexcept = default;
CompiledPattern& CompiledPattern::operator=(CompiledPattern&&) noexcept = default;
CompiledPattern::~CompiledPattern() = default;

std::vector<std::string> CompiledPattern::distinct_matches(std::string_view text) const {
  std::vector<std::string> values;
  std::unordered_set<std::string_view> seen;  // views into `text`
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece m;
    // The whole text is the context, so `^`, `$` and `\b` see the real neighbours of `pos`.
    if (!re_->Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    if (m.empty()) {
      if (start >= text.size()) break;
      pos = start + code_point_length(static_cast<unsigned char>(text[start]));
      continue;
    }
    const std::string_view value(m.data(), m.size());
    pos = start + m.size();
    // `\C` matches single bytes: a match that cuts a character is no value, since replacing it
    // would leave the rest of that character behind as text that is not UTF-8.
    if (!utf8_fault(crypto::as_bytes(value)).empty()) continue;
    if (seen.insert(value).second) values.emplace_back(value);
  }
  return values;
}

namespace {

// The first occurrence of `needle` (not empty) in `text` at or after `from`, as string_view::find
// answers it. glibc's memmem skips ahead by a table of the needle's byte pairs, where find stops at
// every occurrence of the needle's first byte (in prose, a value's first letter comes every few
// dozen bytes) and compares from there.
std::size_t find_from(std::string_view text, std::string_view needle, std::size_t from) {
  if (from > text.size() || needle.size() > text.size() - from) return std::string_view::npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  if (at == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

}  // namespace

std::string replace_all(std::string_view text, std::string_view needle, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  std::size_t at = find_from(text, needle, 0);
  if (at == std::string_view::npos) return std::string(text);
  out.reserve(text.size() + with.size());
  while (at != std::string_view::npos) {
    out.append(text.substr(from, at - from)).append(with);
    from = at + needle.size();
    at = find_from(text, needle, from);
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace quarn::secrets
