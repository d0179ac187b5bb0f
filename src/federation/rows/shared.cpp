// What the decoders of both dialects share: the goal vocabularies, the deliberation reference,
// UUID texts, the encryption key pair and the peer row assembly.
#include <array>

#include "federation/rows/shared.hpp"
#include "federation/rows/rows.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "store/common/time.hpp"
#include "util/fmt.hpp"

// Turns stored columns and JSON text into values that row decoders can use, and words the errors
// for what cannot be converted. Deliberation references decode through the field description
// below, either from text or from a value that is already parsed. Goal dimensions pass through one
// word table in both directions, and UUID texts are brought to a single spelling. Peer rows arrive
// as raw columns with two times already converted, and the assembly step then checks trust, policy
// and insertion time. Nothing here keeps state between calls.
template <>
struct quarn::json::Describe<quarn::federation::rows::DeliberationRef> {
  using T = quarn::federation::rows::DeliberationRef;
  static constexpr auto def = json::record<T>("DeliberationRef", json::field("artifact_type", &T::artifact_type),
                                              json::field("artifact_id", &T::artifact_id));
};

namespace quarn::federation::rows {

using namespace store::fed;  // NOLINT: the generic decoders and column reads these bodies are built on
namespace {

// The position of a word is the numeric value of its GoalDimension, so "adaptivity" is 1 and
// "wonder" is 6. Reordering the words without the enum would change the meaning of stored goals
// and still compile.
constexpr std::array<std::string_view, 7> kDimensions = {"sustainability", "adaptivity", "coherence", "plurality",
                                                         "flourishing",    "justice",    "wonder"};

// Gives 0 to 15 for a digit of either case, so 'b' and 'B' both give 11, and -1 for other
// characters. Callers test for a negative result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The match is exact and case-sensitive: "justice" gives the value 5, "Justice" gives nullopt.
std::optional<GoalDimension> parse_goal_dimension(std::string_view word) {
  for (std::size_t i = 0; i < kDimensions.size(); ++i) {
    if (kDimensions[i] == word) return static_cast<GoalDimension>(i);
  }
  return std::nullopt;
}

// The value indexes the table without a range check, so it must lie between 0 and 6.
std::string_view goal_dimension_text(GoalDimension d) { return kDimensions[static_cast<std::size_t>(d)]; }

Result<DeliberationRef, std::string> deliberation_ref_from_json_text(std::string_view text) {
  auto r = json::decode<DeliberationRef>(text);
  if (!r) return fail(r.error().message());
  return std::move(*r);
}

Result<DeliberationRef, std::string> deliberation_ref_from_value(const json::Value& value) {
  auto r = json::decode_value<DeliberationRef>(value);
  if (!r) return fail(r.error().message());
  return std::move(*r);
}

// Accepts 32 bare digits or the 36-character hyphenated form, the latter also in braces, and
// either with a "urn:uuid:" prefix in any case. The result is the lowercase hyphenated form, so
// equal UUIDs compare equal as text.
std::optional<std::string> normalize_uuid_text(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // Being longer than the prefix lets the loop index nine characters without a bounds check.
  if (text.size() > kUrn.size()) {
    bool urn = true;
    for (std::size_t i = 0; i < kUrn.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kUrn[i]) {
        urn = false;
        break;
      }
    }
    if (urn) text.remove_prefix(kUrn.size());
  }
  // 38 is the hyphenated form plus two braces. Braces around 32 bare digits make 34 characters,
  // which the length test below rejects.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::array<int, 32> digits{};
  if (text.size() == 32) {
    for (std::size_t i = 0; i < 32; ++i) {
      if ((digits[i] = hex_value(text[i])) < 0) return std::nullopt;
    }
  } else if (text.size() == 36) {
    // d counts digits while i counts characters, so the character at i = 9, just after the first
    // hyphen, is stored as digit 8.
    std::size_t d = 0;
    for (std::size_t i = 0; i < 36; ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (text[i] != '-') return std::nullopt;
        continue;
      }
      if ((digits[d++] = hex_value(text[i])) < 0) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    // These positions count digits, not characters, which is why they differ from the 8, 13, 18
    // and 23 tested on input.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(kHex[digits[i]]);
  }
  return out;
}

// The keys are useful only as a pair, so when one is absent the other is dropped as well.
std::optional<rec::EncryptionPubkeys> encryption_pubkeys_both_or_none(std::optional<std::string> x25519,
                                                                      std::optional<std::string> ml_kem_768) {
  if (!x25519 || !ml_kem_768) return std::nullopt;
  return rec::EncryptionPubkeys{std::move(*x25519), std::move(*ml_kem_768)};
}

FederationError peer_trust_error(std::string_view stored) {
  std::string quoted;
  json::append_debug_quoted(quoted, stored);
  return FederationError::backend(fmt::fill(
      "federation_peer_metadata.trust has unrecognized value {} (CHECK constraint bypass — direct SQL write?)",
      quoted));
}

// Checks run in the order trust, policy_blob, inserted_at, and the first failure is returned. The
// text columns are moved into the row only after all three have passed.
Result<rec::PeerMetadataRow, FederationError> peer_metadata_from_raw(PeerMetadataRaw raw,
                                                                      std::optional<Timestamp> removed_at,
                                                                      Timestamp updated_at) {
  auto trust = rec::trust_class_from_text(raw.trust);
  if (!trust) return fail(peer_trust_error(raw.trust));
  std::optional<json::Value> policy;
  // An absent policy stays nullopt, while a text that is present must parse, even if it is empty.
  if (raw.policy_blob) {
    auto v = json::parse(*raw.policy_blob);
    if (!v) return fail(FederationError::backend("policy_blob JSON decode: " + v.error().message()));
    policy = std::move(*v);
  }
  auto inserted = parse_rfc3339(raw.inserted_at);
  if (!inserted) return fail(FederationError::backend(fmt::concat("inserted_at parse: ", inserted.error())));
  rec::PeerMetadataRow row;
  row.key_id = std::move(raw.key_id);
  row.alias = std::move(raw.alias);
  row.trust = *trust;
  row.notes = std::move(raw.notes);
  row.policy_blob = std::move(policy);
  row.transport_identity = std::move(raw.transport_identity);
  row.removed_at = removed_at;
  row.inserted_at = Timestamp::from_sys_micros(*inserted);
  row.updated_at = updated_at;
  return row;
}

PendingColumns pending_columns(PendingTable table) {
  switch (table) {
    case PendingTable::Keys:
      return {"key_id", "registration_envelope", "list_hybrid_pending_keys"};
    case PendingTable::Revocations:
      return {"revocation_id", "revocation_envelope", "list_hybrid_pending_revocations"};
    case PendingTable::Attestations:
      // Attestations share the return after the switch, which also gives the function a result on
      // every path.
      break;
  }
  return {"attestation_id", "attestation_envelope", "list_hybrid_pending_attestations"};
}

SqliteError sqlite_hash_column_error(const FederationError& e) {
  // The SQLite layer reports a parameter it cannot produce as a misuse of the statement.
  return SqliteError::make(SQLITE_MISUSE, "hash: " + e.display());
}

}  // namespace quarn::federation::rows
