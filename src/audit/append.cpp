// The audit append: validation shared by both backends, then the store's chain transaction
// (Store::append_entry, Store::append_for_tail), which also runs the Merkle hook (the entry becomes
// its tenant's next leaf and a tree head over the new size is signed with the engine's local
// identity) before it commits.
#include "audit/append.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "audit/reads.hpp"
#include "audit/store.hpp"
#include "engine/engine.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/canonical.hpp"
#include "signing/local_signer.hpp"
#include "store/common/key_text.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::audit {
namespace {

// The action types an entry may carry: the vocabulary PostgreSQL's audit_log_action_type_check
// enforces, checked here so that both backends refuse the same entries.
constexpr std::array<std::string_view, 23> kActionTypes = {
    "handler_action_speak", "handler_action_memorize", "handler_action_recall", "handler_action_forget",
    "handler_action_tool", "handler_action_defer", "handler_action_reject", "handler_action_ponder",
    "handler_action_observe", "handler_action_task_complete", "system_event", "security_event", "config_change",
    "service_lifecycle", "error_event", "wallet_funds_received", "wallet_funds_sent", "wallet_transfer_failed",
    "wallet_swap_completed", "wallet_swap_failed", "wallet_security_event", "trust_granted", "trust_revoked",
};

constexpr std::string_view kTrustGrantSubject = "trust_grant";

// 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z in seconds since the epoch.
constexpr std::int64_t kFirstSecond = -62135596800;
constexpr std::int64_t kPastLastSecond = 253402300800;

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool value_holds_nul(const json::Value& v) {
  if (const auto* s = v.if_string()) return holds_nul(*s);
  if (const auto* a = v.if_array()) return std::any_of(a->begin(), a->end(), value_holds_nul);
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o)
      if (holds_nul(m.key) || value_holds_nul(m.value)) return true;
  }
  return false;
}

bool is_canonical_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The shape checks that need neither the hash nor the database, in order.
Result<void, AuditError> check_shape(const AuditEntry& e) {
  if (e.sequence_number < 1) return fail(AuditError::invalid_argument("sequence_number must be >= 1"));
  if (e.tenant_id.empty()) return fail(AuditError::invalid_argument("tenant_id must be non-empty"));
  if (e.prev_hash.bytes.size() != 32)
    return fail(
        AuditError::invalid_argument(fmt::fill("prev_hash must be 32 bytes, got {}", e.prev_hash.bytes.size())));
  if (e.entry_hash.bytes.size() != 32)
    return fail(
        AuditError::invalid_argument(fmt::fill("entry_hash must be 32 bytes, got {}", e.entry_hash.bytes.size())));
  // Neither backend can keep U+0000 in text (PostgreSQL refuses it, a text parameter would be cut).
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"entry_id", &e.entry_id},         {"tenant_id", &e.tenant_id},   {"actor_id", &e.actor_id},
      {"action_type", &e.action_type},   {"subject_kind", &e.subject_kind}, {"subject_id", &e.subject_id},
      {"signature", &e.signature},
  };
  for (const auto& [name, text] : texts)
    if (holds_nul(*text)) return fail(AuditError::invalid_argument(fmt::fill("{} must not contain U+0000", name)));
  if (value_holds_nul(e.payload)) return fail(AuditError::invalid_argument("payload must not contain U+0000"));
  // The texts the chain's indexes hold.
  if (auto too_long = store::key_text_too_long({{"tenant_id", e.tenant_id},
                                                {"actor_id", e.actor_id},
                                                {"subject_kind", e.subject_kind},
                                                {"subject_id", e.subject_id}})) {
    return fail(AuditError::invalid_argument(std::move(*too_long)));
  }
  // The stored form of the id (PostgreSQL's uuid text) must be the text the hash covers.
  if (!is_canonical_uuid(e.entry_id))
    return fail(AuditError::invalid_argument("entry_id must be a lower-case hyphenated UUID (8-4-4-4-12 hex digits)"));
  // recorded_at must come back from either backend exactly as hashed and signed.
  if (e.recorded_at.nanos % 1000 != 0)
    return fail(AuditError::invalid_argument("recorded_at must not have digits below the microsecond"));
  if (e.recorded_at.nanos >= 1'000'000'000)
    return fail(AuditError::invalid_argument("recorded_at must not be a leap second"));
  if (e.recorded_at.seconds < kFirstSecond || e.recorded_at.seconds >= kPastLastSecond)
    return fail(AuditError::invalid_argument("recorded_at year must be within 0001-9999"));
  if (std::find(kActionTypes.begin(), kActionTypes.end(), e.action_type) == kActionTypes.end())
    return fail(AuditError::invalid_argument("unknown action_type: " + e.action_type));
  return {};
}

// What a trust-grant entry will write, or the refusal that keeps its row out of the chain.
Result<GrantProjection, AuditError> grant_projection(const AuditEntry& e) {
  auto payload = trust_grant_payload_from_value(e.payload);
  if (!payload) return fail(AuditError::trust_grant("payload deserialize: " + payload.error().message()));
  if (payload->grantee_key == e.actor_id)
    return fail(AuditError::trust_grant("self-grant rejected (granter == grantee)"));
  // The texts the grant row's indexes hold beside the granter (the entry's actor, checked above).
  if (auto too_long =
          store::key_text_too_long({{"grantee_key", payload->grantee_key}, {"scope", payload->scope}})) {
    return fail(AuditError::invalid_argument(std::move(*too_long)));
  }
  GrantProjection g;
  g.revoking = payload->expires_at && *payload->expires_at <= e.recorded_at;
  g.payload = std::move(*payload);
  return g;
}

// The Merkle hook's signer: the head over the tree an append made, signed with the engine's local
// identity at the moment of signing.
merkle::HeadSigner head_signer_for(const signing::LocalSigner& signer, std::string log_id) {
  return [&signer, log_id = std::move(log_id)](const merkle::AppendOutcome& appended)
             -> Result<merkle::SignedTreeHead, std::string> {
    merkle::SignedTreeHead head;
    head.log_id = log_id;
    head.tree_size = appended.tree_size;
    head.root_hash = appended.root;
    head.timestamp = json::Timestamp::from_sys_micros(utc_now());
    const std::vector<std::uint8_t> message = head.signing_bytes();
    auto signature = signer.sign_hybrid(message);
    if (!signature) return fail(signature.error().display());
    head.signature = std::move(*signature);
    return head;
  };
}

}  // namespace

std::span<const std::string_view> action_types() { return kActionTypes; }

AuditStore audit_store_for(const engine::Engine& engine) { return AuditStore{engine.backend(), engine.local_signer()}; }

AuditError log_append_failure(const merkle::LeafAndHeadError& e) {
  using Step = merkle::LeafAndHeadError::Step;
  const char* step = e.step == Step::Append ? "append: " : e.step == Step::Sign ? "sign_hybrid: " : "store_sth: ";
  return AuditError::merkle(step + e.message);
}

std::vector<AuditLeaf> leaves_of(std::vector<AuditEntry> entries) {
  std::vector<AuditLeaf> leaves;
  leaves.reserve(entries.size());
  for (AuditEntry& e : entries) {
    const std::int64_t seq = e.sequence_number;
    leaves.push_back(AuditLeaf{std::move(e), seq});
  }
  return leaves;
}

Result<ChainOutcome, AuditError> check_chain_rules(const AuditEntry& entry, const ChainTail& tail) {
  if (!tail) {
    if (entry.sequence_number != 1)
      return fail(AuditError::chain_integrity(fmt::fill("first entry for tenant {} must have sequence_number=1, got {}",
                                                        entry.tenant_id, entry.sequence_number)));
    const auto& prev = entry.prev_hash.bytes;
    return ChainOutcome{std::any_of(prev.begin(), prev.end(), [](std::uint8_t b) { return b != 0; })};
  }
  const auto& [tail_seq, tail_hash] = *tail;
  if (tail_seq == std::numeric_limits<std::int64_t>::max())
    return fail(AuditError::chain_integrity(
        fmt::fill("chain of tenant {} is full: its tail holds the largest sequence_number {}", entry.tenant_id,
                  tail_seq)));
  const std::int64_t expected = tail_seq + 1;
  if (entry.sequence_number != expected)
    return fail(AuditError::chain_integrity(
        fmt::fill("sequence gap: expected {} but got {}", expected, entry.sequence_number)));
  if (entry.prev_hash.bytes != tail_hash)
    return fail(AuditError::chain_integrity(
        fmt::fill("prev_hash mismatch at sequence {} for tenant {}", entry.sequence_number, entry.tenant_id)));
  return ChainOutcome{};
}

bool key_in_force(const KeyWindow& key, UtcTime earliest, UtcTime latest) {
  if (key.valid_from > earliest) return false;
  if (key.valid_until && *key.valid_until <= latest) return false;
  if (key.earliest_revocation && *key.earliest_revocation <= latest) return false;
  return true;
}

AuditError grantee_not_registered(std::string_view grantee) {
  return AuditError::trust_grant(fmt::fill("grantee {} is not a registered federation key", grantee));
}
AuditError granter_not_registered(std::string_view granter) {
  return AuditError::trust_grant(fmt::fill("granter {} is not a registered federation key", granter));
}
AuditError granter_not_in_force(std::string_view granter) {
  return AuditError::trust_grant(
      fmt::fill("granter {} is not a federation key in force (expired, revoked or not yet valid)", granter));
}

namespace {

// What record_entry checks before any database work: the shape, the entry hash against its
// canonical bytes, the Ed25519 signature over them.
Result<void, AuditError> validate_entry(const AuditEntry& entry) {
  if (auto ok = check_shape(entry); !ok) return fail(std::move(ok.error()));
  const EntryByteForms bytes = entry_byte_forms(entry);
  const auto digest = crypto::sha256(crypto::as_bytes(bytes.preimage));
  if (!std::equal(digest.begin(), digest.end(), entry.entry_hash.bytes.begin(), entry.entry_hash.bytes.end()))
    return fail(
        AuditError::chain_integrity("entry_hash mismatch: caller-claimed differs from canonical-bytes derivation"));
  return verify_entry_signature_over(entry, bytes.signing);
}

// A validated entry ready for its chain transaction; a trust-grant entry's projection decided.
Result<void, AuditError> prepare_entry(std::optional<PreparedAppend>& out, const AuditEntry& entry,
                                       const merkle::HeadSigner* head_signer) {
  out.emplace(PreparedAppend{entry, json::to_text(entry.payload), std::nullopt, utc_now(), head_signer});
  if (entry.subject_kind == kTrustGrantSubject) {
    auto grant = grant_projection(entry);
    if (!grant) return fail(std::move(grant.error()));
    out->grant = std::move(*grant);
  }
  return {};
}

// What follows a committed chain transaction: the bridge notice, and the report of what the
// transaction wrote beside the row.
AppendReport after_commit(const AuditStore& store, ChainOutcome chain, const AuditEntry& entry) {
  if (chain.bridge) {
    const std::string_view target =
        engine::with_store<Store>(store.backend, [](const auto& s) { return s.log_target(); });
    if (log::enabled(log::Level::Info, target))
      log::emit(log::Level::Info, target, "audit chain bridge entry \u2014 non-zero prev_hash on sequence_number=1",
                {{"tenant_id", entry.tenant_id}, {"prev_hash_hex", crypto::hex_encode(entry.prev_hash.bytes)}});
  }
  AppendReport report;
  report.grant_id = std::move(chain.grant_id);
  report.sth = std::move(chain.sth);
  return report;
}

// The hook's signer for the entry's tenant when the store has the hook on.
std::optional<merkle::HeadSigner> hook_for(const AuditStore& store, std::string_view tenant_id) {
  if (!store.hook_signer) return std::nullopt;
  return head_signer_for(*store.hook_signer, merkle::log_id_for(tenant_id));
}

}  // namespace

Result<ChainPosition, AuditError> position_after(
    const std::optional<std::pair<std::int64_t, std::vector<std::uint8_t>>>& tail, std::string_view tenant_id) {
  ChainPosition pos;
  if (!tail) return pos;
  const auto& [seq, hash] = *tail;
  if (hash.size() != 32)
    return fail(AuditError::backend(fmt::fill("entry_hash column expected 32 bytes, got {}", hash.size())));
  if (seq == std::numeric_limits<std::int64_t>::max())
    return fail(AuditError::chain_integrity(fmt::fill("sequence_number {} for tenant {} has no successor", seq,
                                                      tenant_id)));
  pos.sequence_number = seq + 1;
  pos.prev_hash = hash;
  return pos;
}

Result<AppendReport, AuditError> record_entry(const AuditStore& store, AuditEntry entry) {
  if (auto ok = validate_entry(entry); !ok) return fail(std::move(ok.error()));
  const std::optional<merkle::HeadSigner> hook = hook_for(store, entry.tenant_id);
  std::optional<PreparedAppend> prepared;
  if (auto ok = prepare_entry(prepared, entry, hook ? &*hook : nullptr); !ok) return fail(std::move(ok.error()));
  auto done = engine::with_store<Store>(store.backend, [&](auto& s) { return s.append_entry(*prepared); });
  if (!done) return fail(std::move(done.error()));
  return after_commit(store, std::move(*done), entry);
}

Result<BuiltAppend, AuditError> record_built_entry(const AuditStore& store, std::string_view tenant_id,
                                                   const EntryBuilder& build) {
  const std::string tenant(tenant_id);
  const std::optional<merkle::HeadSigner> hook = hook_for(store, tenant);
  std::optional<AuditError> conflict;
  for (int attempt = 0; attempt < kBuiltAppendAttempts; ++attempt) {
    // The entry and its prepared form live until the transaction that asked for them has ended.
    std::optional<AuditEntry> entry;
    std::optional<PreparedAppend> prepared;
    const PrepareForTail prepare = [&](const ChainTail& tail) -> Result<const PreparedAppend*, AuditError> {
      prepared.reset();
      auto pos = position_after(tail, tenant);
      if (!pos) return fail(std::move(pos.error()));
      auto made = build(*pos);
      if (!made) return fail(std::move(made.error()));
      entry = std::move(*made);
      if (auto ok = validate_entry(*entry); !ok) return fail(std::move(ok.error()));
      if (auto ok = prepare_entry(prepared, *entry, hook ? &*hook : nullptr); !ok) return fail(std::move(ok.error()));
      return &*prepared;
    };
    auto done = engine::with_store<Store>(store.backend, [&](auto& s) { return s.append_for_tail(tenant, prepare); });
    if (!done) {
      if (done.error().variant() != AuditError::Kind::Conflict) return fail(std::move(done.error()));
      conflict = std::move(done.error());
      continue;
    }
    prepared.reset();
    BuiltAppend out{*entry, {}};
    out.report = after_commit(store, std::move(*done), out.entry);
    return out;
  }
  return fail(std::move(*conflict));
}

}  // namespace quarn::audit
