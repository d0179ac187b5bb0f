// Provenance of federation keys: the walk along scrub_key_id from a key to its self-signed root,
// the chain it yields, and root binding, which confirms a claimed (key id, Ed25519 key) pair only
// when the directory holds that pair and its chain leads, link by verified link, to a steward.
//
// The walk and the binding are written against any directory that offers lookup_public_key and
// revocations_for (the FederationDirectory of either backend, or a test's stand-in), so every
// backend answers alike. Each lookup is a read of its own; nothing spans the walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "errors/federation.hpp"
#include "federation/records/key_record.hpp"
#include "federation/records/revocation.hpp"
#include "util/result.hpp"

namespace quarn::federation::rooting {

using errors::FederationError;

// No chain holds more links than this.
inline constexpr std::size_t kMaxProvenanceDepth = 64;

// One row of a chain, copied from its key record.
struct ProvenanceLink {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::string identity_type;
  std::string identity_ref;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  std::string scrub_timestamp;  // RFC 3339 in UTC, offset written "+00:00"
  bool is_self_signed = false;
  bool operator==(const ProvenanceLink&) const = default;
};

struct ProvenanceChain {
  std::string key_id;                // where the walk started
  std::vector<ProvenanceLink> chain;  // walk order; the last link is the self-signed root
  bool terminates_at_steward_bootstrap = false;
  bool operator==(const ProvenanceChain&) const = default;
};

// ---- why a chain cannot be assembled or rooted ---------------------------------------------------

struct UnknownKeyId {
  std::string key_id;
  bool operator==(const UnknownKeyId&) const = default;
};
struct PubkeyMismatch {
  std::string key_id;
  std::string claimed_pubkey_ed25519_base64;
  std::string directory_pubkey_ed25519_base64;
  bool operator==(const PubkeyMismatch&) const = default;
};
struct BrokenProvenanceLink {
  std::string key_id;
  std::string missing_parent_key_id;
  bool operator==(const BrokenProvenanceLink&) const = default;
};
struct UnsignedProvenanceLink {
  std::string key_id;
  std::string signed_by_key_id;
  std::string detail;
  bool operator==(const UnsignedProvenanceLink&) const = default;
};
struct NotRootedAtSteward {
  std::string key_id;
  std::string identity_type;
  bool operator==(const NotRootedAtSteward&) const = default;
};
struct CycleDetected {
  std::string key_id;
  bool operator==(const CycleDetected&) const = default;
};
struct OverDepth {
  std::uint64_t max_depth = kMaxProvenanceDepth;
  bool operator==(const OverDepth&) const = default;
};
struct DirectoryError {
  std::string detail;  // the failing operation's kind token; its text goes only to the log
  bool operator==(const DirectoryError&) const = default;
};
// A link that may not vouch for anything now: its validity window does not hold ("outside_validity")
// or a revocation of it is in force ("revoked").
struct LinkNotInForce {
  std::string key_id;
  std::string detail;
  bool operator==(const LinkNotInForce&) const = default;
};

struct RootingRejection {
  std::variant<UnknownKeyId, PubkeyMismatch, BrokenProvenanceLink, UnsignedProvenanceLink, NotRootedAtSteward,
               CycleDetected, OverDepth, DirectoryError, LinkNotInForce>
      v;
  // "unknown_key_id", ..., "link_not_in_force": the name in the verdict's JSON.
  std::string_view reason() const;
  // "rooting_unknown_key_id", ...: the token a raised rejection carries.
  std::string_view kind() const;
  bool operator==(const RootingRejection&) const = default;
};

// A directory failure as a rejection: the detail is the error's kind token, and the error's text
// (which may carry server details) is logged, never handed on.
RootingRejection directory_error(const FederationError& e);

ProvenanceLink provenance_link_from_key_record(const KeyRecord& record);
ProvenanceChain provenance_chain_from_records(std::string key_id, const std::vector<KeyRecord>& records);

// Compact JSON of a chain: key_id, chain, terminates_at_steward_bootstrap; absent optional link
// members are left out.
void append_provenance_chain(std::string& out, const ProvenanceChain& chain);
std::string write_provenance_chain(const ProvenanceChain& chain);

// ---- the walk ------------------------------------------------------------------------------------

// The rows from `key_id` to its self-signed root, in walk order. Each pass checks depth, then a
// repeated key id, then looks the key up: at most 64 lookups.
template <class Dir>
Result<std::vector<KeyRecord>, RootingRejection> walk_provenance_records(Dir& dir, std::string_view key_id) {
  std::vector<KeyRecord> records;
  std::unordered_set<std::string> visited;
  std::string current(key_id);
  for (;;) {
    if (records.size() >= kMaxProvenanceDepth) return fail(RootingRejection{OverDepth{}});
    if (!visited.insert(current).second) return fail(RootingRejection{CycleDetected{current}});
    auto found = dir.lookup_public_key(current);
    if (!found) return fail(directory_error(found.error()));
    if (!*found) {
      if (records.empty()) return fail(RootingRejection{UnknownKeyId{current}});
      return fail(RootingRejection{BrokenProvenanceLink{records.back().key_id, current}});
    }
    records.push_back(std::move(**found));
    const KeyRecord& row = records.back();
    if (row.scrub_key_id == row.key_id) return records;
    current = row.scrub_key_id;
  }
}

template <class Dir>
Result<ProvenanceChain, RootingRejection> walk_provenance_chain(Dir& dir, std::string_view key_id) {
  auto records = walk_provenance_records(dir, key_id);
  if (!records) return fail(std::move(records.error()));
  return provenance_chain_from_records(std::string(key_id), *records);
}

// ---- root binding --------------------------------------------------------------------------------

struct RootingConfirmed {
  ProvenanceChain chain;
  bool operator==(const RootingConfirmed&) const = default;
};
using RootingVerdict = std::variant<RootingConfirmed, RootingRejection>;

// Compact JSON of a verdict: {"verdict":"confirmed","chain":{...}} or
// {"verdict":"rejected","reason":...,<the variant's fields>}.
std::string write_rooting_verdict(const RootingVerdict& verdict);

// The link may vouch at `now`: its window holds and no revocation of it is in force.
std::optional<RootingRejection> link_in_force(const KeyRecord& link, const std::vector<Revocation>& revocations,
                                              Timestamp now);

// The link's signature by its parent (the root's by itself). The stored envelope must hash, in
// either canonical form, to the link's original_content_hash; a signature over that form's bytes
// or over the hash itself is accepted, under the ed25519_fallback policy.
std::optional<RootingRejection> verify_link_signature(const KeyRecord& link, const KeyRecord& parent);

// A directory that can read the revocations of several keys in one statement.
template <class Dir>
concept BatchRevocationReads = requires(Dir& d, std::span<const std::string> ids) {
  { d.revocations_for_keys(ids) };
};

// Every link in chain order, from the claimed key towards the root; the first failure is the
// answer. For each link: its parent in the chain, then whether it is in force, then its signature.
// A directory with batch reads answers the revocations of the whole chain at the first link that
// needs them; others are asked link by link.
template <class Dir>
std::optional<RootingRejection> verify_provenance_links(Dir& dir, const std::vector<KeyRecord>& records,
                                                        Timestamp now) {
  std::unordered_map<std::string_view, const KeyRecord*> by_id;
  by_id.reserve(records.size());
  for (const auto& r : records) by_id.emplace(r.key_id, &r);
  std::optional<std::unordered_map<std::string, std::vector<Revocation>>> chain_revocations;
  for (const auto& link : records) {
    auto parent = by_id.find(link.scrub_key_id);
    if (parent == by_id.end()) return RootingRejection{BrokenProvenanceLink{link.key_id, link.scrub_key_id}};
    if constexpr (BatchRevocationReads<Dir>) {
      if (!chain_revocations) {
        std::vector<std::string> ids;
        ids.reserve(records.size());
        for (const auto& r : records) ids.push_back(r.key_id);
        auto all = dir.revocations_for_keys(std::span<const std::string>(ids));
        if (!all) return directory_error(all.error());
        chain_revocations.emplace();
        for (auto& r : *all) (*chain_revocations)[r.revoked_key_id].push_back(std::move(r));
      }
      static const std::vector<Revocation> none;
      auto found = chain_revocations->find(link.key_id);
      if (auto refused = link_in_force(link, found == chain_revocations->end() ? none : found->second, now)) {
        return refused;
      }
    } else {
      auto revocations = dir.revocations_for(link.key_id);
      if (!revocations) return directory_error(revocations.error());
      if (auto refused = link_in_force(link, *revocations, now)) return refused;
    }
    if (auto refused = verify_link_signature(link, *parent->second)) return refused;
  }
  return std::nullopt;
}

// The verdict on a claimed pair; every refusal is a rejected verdict, never an error.
template <class Dir>
RootingVerdict root_binding(Dir& dir, std::string_view key_id, std::string_view claimed_pubkey_ed25519_base64,
                            Timestamp now) {
  auto found = dir.lookup_public_key(key_id);
  if (!found) return directory_error(found.error());
  if (!*found) return RootingRejection{UnknownKeyId{std::string(key_id)}};
  if ((*found)->pubkey_ed25519_base64 != claimed_pubkey_ed25519_base64) {
    return RootingRejection{PubkeyMismatch{std::string(key_id), std::string(claimed_pubkey_ed25519_base64),
                                           (*found)->pubkey_ed25519_base64}};
  }
  auto records = walk_provenance_records(dir, key_id);
  if (!records) return std::move(records.error());
  const KeyRecord& root = records->back();
  if (root.identity_type != "steward") return RootingRejection{NotRootedAtSteward{root.key_id, root.identity_type}};
  if (auto refused = verify_provenance_links(dir, *records, now)) return std::move(*refused);
  return RootingConfirmed{provenance_chain_from_records(std::string(key_id), *records)};
}

}  // namespace quarn::federation::rooting
