/*
 * Judges a batch of witness rows in two passes: the first turns each hex root into 32 bytes, the
 * second gathers those roots into one set per peer, epoch and namespace set. A set with two or
 * more roots yields equivocations; when there are none, the roots of the whole batch decide
 * between varying and consistent. The outcome is only returned here; storing hard cases is left to
 * the caller.
 */
#include "federation/rules/witness.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace quarn::federation::rules {

namespace {

using Root = std::array<std::uint8_t, 32>;

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// The length test comes first because the loop reads up to text[63].
std::optional<Root> decode_root(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Root root{};
  for (std::size_t i = 0; i < 32; ++i) {
    auto hi = hex_value(text[2 * i]);
    auto lo = hex_value(text[2 * i + 1]);
    if (!hi || !lo) return std::nullopt;
    // High digit first: "af" gives 10 * 16 + 15 = 175.
    root[i] = static_cast<std::uint8_t>(*hi * 16 + *lo);
  }
  return root;
}

// std::string compares as unsigned bytes, so these orders are bytewise.
using GroupKey = std::tuple<std::string, std::uint64_t, std::vector<std::string>>;

}  // namespace

Result<WitnessEquivocationVerdict, FederationError> witness_rows_verdict(std::span<const WholenessWitnessRow> rows) {
  std::map<GroupKey, std::set<Root>> groups;
  std::set<Root> all_roots;
  // Every root is decoded before any group is judged: one malformed row fails the whole call.
  std::vector<Root> decoded;
  decoded.reserve(rows.size());
  for (const auto& row : rows) {
    auto root = decode_root(row.merkle_root);
    if (!root) return fail(FederationError::witness_admit(errors::WitnessAdmitError::malformed_root()));
    decoded.push_back(*root);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Sorted and freed of repeats on a copy, so {"b","a","b"} and {"a","b"} land in the same
    // group.
    std::vector<std::string> namespaces = rows[i].claim_namespaces;
    std::sort(namespaces.begin(), namespaces.end());
    namespaces.erase(std::unique(namespaces.begin(), namespaces.end()), namespaces.end());
    // decoded[i] belongs to rows[i], since the first loop adds exactly one root per row or
    // returns. The set drops a root that was signed twice.
    groups[GroupKey{rows[i].peer_id, rows[i].epoch_id, std::move(namespaces)}].insert(decoded[i]);
    all_roots.insert(decoded[i]);
  }
  std::vector<WitnessEquivocation> found;
  for (const auto& [key, roots] : groups) {
    if (roots.size() < 2) continue;
    auto it = roots.begin();
    auto prev = it++;
    // prev takes the old position before the iterator moves on, so roots A < B < C give (A,B) and
    // (B,C), not (A,C).
    for (; it != roots.end(); prev = it++)
      found.push_back(WitnessEquivocation{std::get<0>(key), std::get<1>(key), std::get<2>(key), *prev, *it});
  }
  if (!found.empty()) return WitnessEquivocationVerdict{std::move(found)};
  // Reached when roots differ only between groups. An empty batch falls through to consistent.
  if (all_roots.size() > 1) return WitnessEquivocationVerdict{WitnessVaryingRoots{}};
  return WitnessEquivocationVerdict{WitnessConsistent{}};
}

}  // namespace quarn::federation::rules
