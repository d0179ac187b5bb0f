// The records of the locale Merkle tree as JSON: a leaf (locale, namespace, key, value, revision) and
// an inclusion proof of one leaf. Read strictly: every member required, any other member refused.
// Included by the tree (locale_tree.cpp) and by the shape declarations beside the methods.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace quarn::keywrap {

struct LocaleLeaf {
  std::string locale;
  std::string namespace_;
  std::string key;
  std::string value;
  std::uint64_t revision = 0;
};

struct LocaleInclusionProof {
  LocaleLeaf leaf;
  std::uint64_t leaf_index = 0;
  std::uint64_t tree_size = 0;
  std::vector<std::string> audit_path_hex;
  std::string root_hex;
};

}  // namespace quarn::keywrap

template <>
struct quarn::json::Describe<quarn::keywrap::LocaleLeaf> {
  using T = quarn::keywrap::LocaleLeaf;
  static constexpr auto def =
      json::record<T>("LocaleLeaf", json::field("locale", &T::locale), json::field("namespace", &T::namespace_),
                      json::field("key", &T::key), json::field("value", &T::value),
                      json::field("revision", &T::revision))
          .deny_unknown_fields();
};
template <>
struct quarn::json::Describe<quarn::keywrap::LocaleInclusionProof> {
  using T = quarn::keywrap::LocaleInclusionProof;
  static constexpr auto def =
      json::record<T>("LocaleInclusionProof", json::field("leaf", &T::leaf), json::field("leaf_index", &T::leaf_index),
                      json::field("tree_size", &T::tree_size), json::field("audit_path_hex", &T::audit_path_hex),
                      json::field("root_hex", &T::root_hex))
          .deny_unknown_fields();
};
