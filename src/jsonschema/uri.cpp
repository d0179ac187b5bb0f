/*
 * Resolves URI references against a base along the lines of RFC 3986 section 5.2, and provides
 * helpers for splitting off fragments and decoding percent escapes. Both texts are cut into
 * components, the target is assembled from them, its path is cleaned of dot segments, and the
 * pieces are joined again. The components are views into the caller's strings, so those must
 * outlive them; the resolved result is a string of its own. Nothing is validated here: malformed
 * input is split as best it can be.
 */
#include "jsonschema/uri.hpp"

#include <optional>
#include "util/gcc12_false_positive.hpp"

namespace quarn::jsonschema::detail {
namespace {

// An empty optional means the delimiter was absent, while an empty view means it was there with
// nothing after it. `compose` relies on this to keep the '#' of "a#".
struct Parts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// The order of cuts matters: once fragment and query are gone, a colon inside them, as in a?b:c,
// cannot be taken for the end of a scheme.
Parts parse(std::string_view s) {
  Parts p;
  if (auto h = s.find('#'); h != std::string_view::npos) {
    p.fragment = s.substr(h + 1);
    s = s.substr(0, h);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  // A scheme is letters, digits, '+', '-', '.' before the first ':' and starts with a letter.
  if (auto c = s.find(':'); c != std::string_view::npos && c > 0) {
    bool ok = (s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z');
    for (std::size_t i = 1; ok && i < c; ++i) {
      char ch = s[i];
      ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' ||
           ch == '.';
    }
    if (ok) {
      p.scheme = s.substr(0, c);
      s = s.substr(c + 1);
    }
  }
  if (s.starts_with("//")) {
    s = s.substr(2);
    auto slash = s.find('/');
    p.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = s;
  return p;
}

// Moves segments from `input` to `out`, each with its leading slash. For /a/b/../c, `out` grows to
// /a/b, the ".." cuts it back to /a, and /c is added to give /a/c.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  std::string input(in);
  std::size_t i = 0;
  while (i < input.size()) {
    std::string_view rest = std::string_view(input).substr(i);
    if (rest.starts_with("../")) {
      i += 3;
    } else if (rest.starts_with("./")) {
      i += 2;
    } else if (rest.starts_with("/./")) {
      i += 2;
    } else if (rest == "/.") {
      // Leaves a slash to be copied on the next pass, so /a/. becomes /a/. `rest` views `input`
      // and must not be used after the replacement.
      input.replace(i, 2, "/");
    } else if (rest.starts_with("/../") || rest == "/..") {
      if (rest == "/..")
        input.replace(i, 3, "/");
      else
        i += 3;
      auto last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (rest == "." || rest == "..") {
      i = input.size();
    } else {
      std::size_t start = i;
      if (input[i] == '/') ++i;
      while (i < input.size() && input[i] != '/') ++i;
      out.append(input, start, i - start);
    }
  }
  return out;
}

std::string merge(const Parts& base, std::string_view ref_path) {
  if (base.authority && base.path.empty()) return "/" + std::string(ref_path);
  auto last = base.path.rfind('/');
  if (last == std::string_view::npos) return std::string(ref_path);
  return std::string(base.path.substr(0, last + 1)) + std::string(ref_path);
}

// Takes the path separately and ignores `p.path`.
std::string compose(const Parts& p, const std::string& path) {
  std::string out;
  if (p.scheme) {
    out.append(*p.scheme);
    out.push_back(':');
  }
  if (p.authority) {
    out.append("//");
    out.append(*p.authority);
  }
  out.append(path);
  if (p.query) {
    out.push_back('?');
    out.append(*p.query);
  }
  if (p.fragment) {
    out.push_back('#');
    out.append(*p.fragment);
  }
  return out;
}

}  // namespace

QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // the path's concatenation
std::string resolve_uri(std::string_view base_text, std::string_view ref_text) {
  Parts r = parse(ref_text);
  Parts b = parse(base_text);
  Parts t;
  std::string path;
  if (r.scheme) {
    t = r;
    path = remove_dot_segments(r.path);
  } else {
    t.scheme = b.scheme;
    if (r.authority) {
      t.authority = r.authority;
      path = remove_dot_segments(r.path);
      t.query = r.query;
    } else {
      t.authority = b.authority;
      if (r.path.empty()) {
        path = std::string(b.path);
        t.query = r.query ? r.query : b.query;
      } else {
        // A base without hierarchy (urn:...) keeps only its scheme for a relative path.
        path = r.path.starts_with('/') ? remove_dot_segments(r.path) : remove_dot_segments(merge(b, r.path));
        t.query = r.query;
      }
    }
    // The base's fragment is never inherited.
    t.fragment = r.fragment;
  }
  return compose(t, path);
}
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

SplitUri split_fragment(std::string_view uri) noexcept {
  auto h = uri.find('#');
  if (h == std::string_view::npos) return {uri, {}, false};
  return {uri.substr(0, h), uri.substr(h + 1), true};
}

// Decodes in one pass, so %2541 becomes %41 and not A. Incomplete or invalid escapes are copied
// unchanged.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace quarn::jsonschema::detail
