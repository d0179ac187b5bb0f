// What replication computes and composes: the ranking and watermark, the holder view, the eviction
// pass and actor eviction, and the withdrawals they store. The table's own reads and writes are
// Store<Dialect> members (bodies.hpp), each run through engine::with_store; the withdrawals go
// through the directory's operations.
#include "replication/store.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "engine/engine.hpp"
#include "federation/directory/attestations/attestations.hpp"
#include "federation/directory/delegation/delegation.hpp"
#include "federation/directory/directory.hpp"
#include "federation/directory/emission/emission.hpp"
#include "json/object_scan.hpp"
#include "json/reader.hpp"
#include "json/word_scan.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/keyring/signer.hpp"
#include "quarn/verify/fedcode.hpp"
#include "quarn/verify/jcs.hpp"
#include "signing/adapter.hpp"
#include "signing/local_signer.hpp"
#include "util/log.hpp"

namespace quarn::replication {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kQdSigner = "(QD 5.3.2.4.3.1)";

// The first 16 hex digits of a hash, as the log events name a blob.
std::string hash_prefix(const Sha256& sha) { return blobs::to_hex(sha).substr(0, 16); }

// The value of each byte as a hex digit of either case; 0xFF for any other byte. The listings
// decode a hash from every row they read.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
  return t;
}();

crypto::ByteView bytes_of(const std::string& s) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The local identity's federation key id.
std::string local_key_id(const signing::LocalSigner& local) {
  return verify::derive_fedcode(local.key_id(), local.public_key());
}

// The local identity, of federation key id `key_id`, as emitter of the sweep's withdrawals.
federation::Emitter local_emitter(std::shared_ptr<const signing::LocalSigner> local, std::string key_id) {
  federation::Emitter emitter;
  emitter.key_id = std::move(key_id);
  emitter.sign = [local = std::move(local)](crypto::ByteView bytes) -> Result<keyring::HybridSignature, std::string> {
    auto sig = local->sign_hybrid(bytes);
    if (!sig) return fail(sig.error().display());
    return std::move(*sig);
  };
  return emitter;
}

bool is_holds_bytes_type(std::string_view type) { return type.starts_with(kHoldsBytesPrefix); }

// A blob's key as the statements bind it: its 32 bytes.
std::span<const std::uint8_t> blob_key(const Sha256& sha) { return std::span<const std::uint8_t>(sha); }

}  // namespace

// ---- ranking ---------------------------------------------------------------------------------------

double effective_half_life_days(double configured) {
  // NaN fails the comparison and takes the floor too.
  return configured > 0.0 ? configured : std::ldexp(1.0, -52);
}

double eviction_decay_score(const EvictionCandidate& c, UtcTime now, double half_life_days) {
  const std::int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now - c.last_accessed_at).count();
  const double weight = static_cast<double>(c.access_count + 1);
  if (age <= 0) return weight;
  return std::exp2(static_cast<double>(age) / (half_life_days * -86400.0)) * weight;
}

void rank_eviction_candidates(std::vector<EvictionCandidate>& candidates, UtcTime now, double half_life_days) {
  if (candidates.size() < 2) return;
  std::vector<std::pair<double, std::size_t>> keyed;
  keyed.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    keyed.emplace_back(eviction_decay_score(candidates[i], now, half_life_days), i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EvictionCandidate> ranked;
  ranked.reserve(candidates.size());
  for (const auto& [score, i] : keyed) ranked.push_back(candidates[i]);
  candidates = std::move(ranked);
}

std::uint64_t eviction_watermark(std::uint64_t budget, double steady_state_utilization) {
  const double b = static_cast<double>(budget);
  const double x = steady_state_utilization * b;
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= b) return budget;
  // 2^64 as a double: anything at or above it saturates.
  if (x >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(x);
}

// ---- the holder view -------------------------------------------------------------------------------

std::optional<Sha256> hash_of_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Sha256 out;
  if (!read_hex_hash(text.data(), out)) return std::nullopt;
  return out;
}

bool read_hex_hash(const char* text, Sha256& out) {
  // Every digit is decoded before the one check: an 0xFF anywhere shows in the OR of them all.
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint8_t hi = kHexValue[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t lo = kHexValue[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= static_cast<std::uint8_t>(hi | lo);
    out[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 0x0F));
  }
  return (bad & 0xF0) == 0;
}

std::optional<Sha256> held_hash(const json::Value& envelope) {
  const json::Value* refs = envelope.is_object() ? envelope.get("evidence_refs") : nullptr;
  const json::Array* items = refs ? refs->if_array() : nullptr;
  if (!items || items->empty()) return std::nullopt;
  const std::string* text = (*items)[0].if_string();
  if (!text) return std::nullopt;
  return hash_of_hex(*text);
}

// The same answer as held_hash(json::parse(text)), read by one scan of the text without building
// the envelope: the listings judge every row by it.
std::optional<Sha256> held_hash(std::string_view envelope_text) {
  std::optional<Sha256> named;
  const bool object = json::scan_object_members(envelope_text, [&](std::string_view key, json::Reader& r) {
    if (key != "evidence_refs") return r.skip_value();
    // A repeated key: the parsed envelope keeps the last.
    named.reset();
    bool is_array = false;
    return json::scan_array_strings(r, is_array, [&](std::size_t i, std::string_view text) {
      if (i == 0) named = hash_of_hex(text);
    });
  });
  return object ? named : std::nullopt;
}

bool within_hold_window(UtcTime asserted_at, UtcTime now) {
  return asserted_at + std::chrono::seconds(kHoldWindowSeconds) > now;
}

std::string string_array_json(const std::vector<std::string>& items) { return federation::key_id_array_json(items); }

std::string hash_array_json(const std::vector<Sha256>& hashes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Hex digits need no escaping: each item is its 64 digits between quotes.
  std::string out(2 + hashes.size() * 67 - (hashes.empty() ? 0 : 1), ',');
  char* p = out.data();
  *p++ = '[';
  for (const Sha256& sha : hashes) {
    if (p != out.data() + 1) ++p;  // the comma already there
    *p++ = '"';
    for (std::uint8_t b : sha) {
      *p++ = kDigits[b >> 4];
      *p++ = kDigits[b & 0x0F];
    }
    *p++ = '"';
  }
  *p = ']';
  return out;
}

// ---- held-by lists ---------------------------------------------------------------------------------

bool HeldList::add(const Sha256& sha) {
  if (!listed_.insert(sha).second) return false;
  hashes_.push_back(sha);
  return true;
}


// ---- the pass --------------------------------------------------------------------------------------

EvictionSweeper sweeper_for(const engine::Engine& engine, std::shared_ptr<const engine::ReplicationConfig> config) {
  return EvictionSweeper{engine.backend(), federation::engine_directory(engine), engine.signer(),
                         engine.local_signer(), std::move(config), std::nullopt};
}

namespace {

// The holder's holds of the candidates, by the full hash their envelope names. Keyed by the whole
// hash rather than the 32-bit dimension, so evicting a blob never withdraws the hold of another
// stored blob that shares its first eight hex digits. Of two holds of one blob the later asserted_at
// stays, the greater id on a tie (the one the key's listing, newest first and then by id
// descending, shows first).
using HoldsIndex = std::unordered_map<std::string, federation::Attestation>;

Result<HoldsIndex, BlobError> holds_index(const EvictionSweeper& sweeper, std::string_view holder,
                                          const std::vector<EvictionCandidate>& candidates) {
  std::vector<std::string> dimensions;
  dimensions.reserve(candidates.size());
  std::unordered_set<std::string> seen;
  for (const EvictionCandidate& c : candidates) {
    std::string d = blobs::holds_bytes_dimension(c.sha256);
    if (seen.insert(d).second) dimensions.push_back(std::move(d));
  }
  HoldsIndex index;
  if (dimensions.empty()) return index;
  const std::string wanted = string_array_json(dimensions);
  auto rows =
      engine::with_store<Store>(sweeper.backend, [&](auto& s) { return s.holds_of(holder, wanted); });
  // The listing's own failure text: the directory's error of kind backend around the read's text.
  if (!rows) {
    const std::string* text = rows.error().text_field(0);
    const auto listing = errors::FederationError::backend(text ? *text : rows.error().display());
    return fail(BlobError::backend("sweeper: list_attestations_by failed: " + listing.display()));
  }
  std::unordered_map<std::string, UtcTime> asserted;
  for (OwnHold& h : *rows) {
    if (!is_holds_bytes_type(h.attestation_type)) continue;
    auto sha = held_hash(std::string_view(h.envelope));
    if (!sha) continue;
    std::string key(reinterpret_cast<const char*>(sha->data()), sha->size());
    auto found = index.find(key);
    if (found != index.end()) {
      const UtcTime kept = asserted[key];
      const bool later = h.asserted_at > kept || (h.asserted_at == kept && h.attestation_id > found->second.attestation_id);
      if (!later) continue;
    }
    federation::Attestation a;
    a.attestation_id = std::move(h.attestation_id);
    a.attestation_type = std::move(h.attestation_type);
    asserted[key] = h.asserted_at;
    index.insert_or_assign(std::move(key), std::move(a));
  }
  return index;
}

// Blobs deleted in their order, each after the withdrawal of its hold when it has one: a failed
// withdrawal is reported to `settle` beside the deletion, a failed deletion ends the work.
// Withdrawals that take the write step alone are signed ahead and written with their deletions in
// one transaction (on PostgreSQL also one round trip) of at most kBatchLimit blobs, so its locks
// are held for the statements alone. Should any step of it fail, it stores nothing and each blob
// is handled on its own instead, as it would be alone. `settle` sees every blob in order.
class EvictionBatch {
 public:
  // What became of one blob: its withdrawal (none without a hold), whether its row was removed, and
  // the caller's tag for it.
  using Settle = std::function<void(std::optional<Result<void, BlobError>> withdrawal, const Sha256& sha,
                                    bool deleted, std::uint64_t tag)>;

  static constexpr std::size_t kBatchLimit = 64;

  // The batches are written through the run's directory; without a run, each blob is deleted on
  // its own.
  EvictionBatch(const engine::BackendDispatch& backend, WithdrawalRun* withdrawals, Settle settle)
      : backend_(backend), withdrawals_(withdrawals), settle_(std::move(settle)) {}

  // `hold` may be null: the blob is only deleted.
  Result<void, BlobError> add(const federation::Attestation* hold, const Sha256& sha, std::uint64_t tag = 0) {
    if (!withdrawals_) hold = nullptr;  // no directory to withdraw through
    if (hold && !withdrawals_->write_step_only(*hold)) {
      if (auto flushed = flush(); !flushed) return flushed;
      std::optional<Result<void, BlobError>> withdrawal = withdrawals_->withdraw(*hold);
      auto deleted = engine::with_store<Store>(backend_, [&](auto& s) { return s.delete_blob(sha); });
      if (!deleted) return fail(std::move(deleted.error()));
      settle_(std::move(withdrawal), sha, *deleted, tag);
      return {};
    }
    Pending p{std::nullopt, sha, tag};
    if (hold) p.prepared.emplace(withdrawals_->prepare(*hold));
    pending_.push_back(std::move(p));
    if (pending_.size() >= kBatchLimit) return flush();
    return {};
  }

  Result<void, BlobError> flush() {
    if (pending_.empty()) return {};
    std::vector<Pending> batch = std::move(pending_);
    pending_.clear();
    if (batch.size() > 1 && withdrawals_) {
      std::vector<federation::AttestationBatchItem> items;
      items.reserve(batch.size());
      for (const Pending& p : batch) {
        items.push_back({p.prepared && *p.prepared ? &**p.prepared : nullptr, blob_key(p.sha)});
      }
      auto deleted = engine::with_store<Store>(
          backend_, [&](auto& s) { return s.withdraw_and_delete(withdrawals_->directory(), items); });
      if (deleted) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
          std::optional<Result<void, BlobError>> withdrawal;
          if (batch[i].prepared) {
            withdrawal.emplace();
            if (!*batch[i].prepared) *withdrawal = fail(std::move(batch[i].prepared->error()));
          }
          settle_(std::move(withdrawal), batch[i].sha, (*deleted)[i], batch[i].tag);
        }
        return {};
      }
    }
    for (Pending& p : batch) {
      std::optional<Result<void, BlobError>> withdrawal;
      if (p.prepared) {
        if (*p.prepared) {
          withdrawal = withdrawals_->write(**p.prepared);
        } else {
          withdrawal = fail(std::move(p.prepared->error()));
        }
      }
      auto deleted = engine::with_store<Store>(backend_, [&](auto& s) { return s.delete_blob(p.sha); });
      if (!deleted) return fail(std::move(deleted.error()));
      settle_(std::move(withdrawal), p.sha, *deleted, p.tag);
    }
    return {};
  }

 private:
  struct Pending {
    std::optional<Result<federation::PreparedAttestation, BlobError>> prepared;  // none: no hold
    Sha256 sha;
    std::uint64_t tag;
  };

  const engine::BackendDispatch& backend_;
  WithdrawalRun* withdrawals_;
  Settle settle_;
  std::vector<Pending> pending_;
};

}  // namespace

Result<engine::EvictionPassReport, BlobError> run_eviction_sweep(const EvictionSweeper& sweeper) {
  if (!sweeper.config || sweeper.config->unbounded()) return engine::EvictionPassReport{};
  const engine::ReplicationConfig& config = *sweeper.config;
  auto before = engine::with_store<Store>(sweeper.backend, [](auto& s) { return s.blob_bytes(); });
  if (!before) return fail(std::move(before.error()));
  engine::EvictionPassReport report;
  report.bytes_before = *before;
  const std::uint64_t watermark = eviction_watermark(config.storage_budget_bytes, config.steady_state_utilization);
  if (*before <= watermark) {
    report.bytes_after = *before;
    return report;
  }
  const std::uint64_t to_free = *before - watermark;
  const double half_life = effective_half_life_days(config.decay_half_life_days);
  const UtcTime now = utc_now();

  std::string local_key = sweeper.holder_key_id.value_or(std::string());
  if (!sweeper.holder_key_id && sweeper.signer) {
    if (auto derived = signing::local_derived_key_id(*sweeper.signer)) {
      local_key = std::move(*derived);
    } else {
      local_key = std::string(sweeper.signer->key_alias());
    }
  }

  auto rows = engine::with_store<Store>(sweeper.backend, [&](auto& s) { return s.sweep_candidates(half_life); });
  if (!rows) return fail(std::move(rows.error()));
  // A stored hash that is not 32 bytes names no blob this pass can delete: skipped.
  std::vector<EvictionCandidate> candidates;
  candidates.reserve(rows->size());
  for (auto& c : *rows)
    if (c) candidates.push_back(*c);

  auto holds = holds_index(sweeper, local_key, candidates);
  if (!holds) return fail(std::move(holds.error()));

  rank_eviction_candidates(candidates, now, half_life);

  std::uint64_t freed = 0;
  std::optional<WithdrawalRun> withdrawals;
  if (sweeper.directory) withdrawals.emplace(WithdrawalRun::sweep(*sweeper.directory, sweeper.local_signer));
  EvictionBatch batch(sweeper.backend, withdrawals ? &*withdrawals : nullptr,
                      [&](std::optional<Result<void, BlobError>> withdrawal, const Sha256& sha, bool deleted,
                          std::uint64_t size) {
                        if (deleted) {
                          ++report.rows_evicted;
                          freed = size > kU64Max - freed ? kU64Max : freed + size;
                        }
                        if (!withdrawal) return;
                        if (*withdrawal) {
                          ++report.withdraws_emitted;
                          return;
                        }
                        ++report.withdraws_failed;
                        log::warn(log::kEngine, "quarn-persist v3.4.0 sweeper: withdraws emission failed",
                                  {log::Field("error", withdrawal->error().display()),
                                   log::Field("sha256_prefix", hash_prefix(sha))});
                      });
  // A candidate is reached while the bytes freed before it stay below the excess. Each chunk takes
  // candidates while that holds even were every deletion before them to succeed; the chunk settled,
  // the bytes actually freed decide whether the walk goes on: the same candidates as one by one.
  std::size_t next = 0;
  while (next < candidates.size() && freed < to_free) {
    std::uint64_t reachable = freed;
    while (next < candidates.size() && reachable < to_free) {
      const EvictionCandidate& c = candidates[next++];
      auto held = holds->find(std::string(reinterpret_cast<const char*>(c.sha256.data()), c.sha256.size()));
      const federation::Attestation* hold = held != holds->end() ? &held->second : nullptr;
      if (auto added = batch.add(hold, c.sha256, c.size_bytes); !added) return fail(std::move(added.error()));
      reachable = c.size_bytes > kU64Max - reachable ? kU64Max : reachable + c.size_bytes;
    }
    if (auto flushed = batch.flush(); !flushed) return fail(std::move(flushed.error()));
  }

  auto after = engine::with_store<Store>(sweeper.backend, [](auto& s) { return s.blob_bytes(); });
  if (!after) return fail(std::move(after.error()));
  report.bytes_after = *after;
  return report;
}

engine::EvictionPassFactory eviction_pass_factory() {
  return [](const engine::Engine& engine) -> engine::EvictionPass {
    EvictionSweeper base = sweeper_for(engine, nullptr);
    return [base](const engine::ReplicationConfig& config) -> Result<engine::EvictionPassReport, std::string> {
      EvictionSweeper sweeper = base;
      sweeper.config = std::make_shared<const engine::ReplicationConfig>(config);
      auto report = run_eviction_sweep(sweeper);
      if (!report) return fail(report.error().display());
      return *report;
    };
  };
}

// ---- deletion and withdrawal -----------------------------------------------------------------------

namespace {

// The withdrawal emit_withdraws_attestation stores: the envelope's canonical bytes signed by the
// local identity `key_id`, every instant `now` cut to microseconds. Nothing is stored.
Result<federation::Attestation, BlobError> dated_withdraws_row(const signing::LocalSigner& local,
                                                               const std::string& key_id,
                                                               const federation::Attestation& withdrawn,
                                                               Timestamp now) {
  json::Value evidence = federation::withdraws_evidence_json(withdrawn.attestation_id, withdrawn.attestation_type);
  auto canonical = verify::jcs_canonicalize(evidence);
  if (!canonical) {
    return fail(BlobError::backend("withdraws canonicalize: jcs (rfc 8785): " + canonical.error().display()));
  }
  const crypto::ByteView bytes = bytes_of(*canonical);
  auto signature = local.sign_hybrid(bytes);
  if (!signature) {
    return fail(BlobError::backend("withdraws hybrid-sign: " + signature.error().display() +
                                   " — cannot emit a conformant federation-tier withdraws without a hybrid (Ed25519 "
                                   "+ ML-DSA-65) signer " + std::string(kQdSigner)));
  }
  const Timestamp at = now.truncated_to_micros();
  federation::Attestation row;
  row.attestation_id = federation::new_attestation_id();
  row.attesting_key_id = key_id;
  row.attested_key_id = key_id;
  row.attestation_type = "withdraws";
  row.asserted_at = at;
  row.attestation_envelope = std::move(evidence);
  row.original_content_hash = crypto::sha256_hex(bytes);
  row.scrub_signature_classical = crypto::base64_encode(signature->classical.signature);
  row.scrub_signature_pqc = crypto::base64_encode(signature->pqc.signature);
  row.scrub_key_id = key_id;
  row.scrub_timestamp = at;
  row.pqc_completed_at = at;
  row.subject_key_ids = std::vector<std::string>{};
  row.cohort_scope = "federation";
  row.tier = "federation";
  return row;
}

}  // namespace

Result<void, BlobError> emit_withdraws_attestation(federation::FederationDirectory& directory,
                                                   const signing::LocalSigner& local,
                                                   const federation::Attestation& withdrawn, Timestamp now) {
  auto row = dated_withdraws_row(local, local_key_id(local), withdrawn, now);
  if (!row) return fail(std::move(row.error()));
  if (auto stored = directory.put_attestation(std::move(*row)); !stored) {
    return fail(BlobError::backend("withdraws put_attestation: " + stored.error().display()));
  }
  return {};
}

Result<void, BlobError> emit_sweep_withdraws(federation::FederationDirectory& directory,
                                             const std::shared_ptr<const signing::LocalSigner>& local,
                                             const federation::Attestation& withdrawn) {
  if (!local) {
    return fail(BlobError::backend(
        "withdraws emit: Engine has no LocalSigner — a conformant federation-tier withdraws requires a hybrid "
        "(Ed25519 + ML-DSA-65) signer " + std::string(kQdSigner)));
  }
  auto input = federation::federation_emit_input(
      "withdraws", federation::withdraws_evidence_json(withdrawn.attestation_id, withdrawn.attestation_type));
  auto emitted = federation::emit_federation_attestation(directory, input, local_emitter(local, local_key_id(*local)));
  if (!emitted) return fail(BlobError::backend("withdraws emit_attestation: " + emitted.error().display()));
  return {};
}

WithdrawalRun WithdrawalRun::sweep(federation::FederationDirectory& directory,
                                   std::shared_ptr<const signing::LocalSigner> local) {
  WithdrawalRun run(directory);
  if (local) run.key_id_ = local_key_id(*local);
  run.sweep_local_ = std::move(local);
  return run;
}

WithdrawalRun WithdrawalRun::dated(federation::FederationDirectory& directory, const signing::LocalSigner& local,
                                   Timestamp now) {
  WithdrawalRun run(directory);
  run.dated_local_ = &local;
  run.now_ = now;
  run.key_id_ = local_key_id(local);
  return run;
}

bool WithdrawalRun::write_step_only(const federation::Attestation& hold) const {
  return proven_ && is_holds_bytes_type(hold.attestation_type);
}

Result<void, BlobError> WithdrawalRun::withdraw(const federation::Attestation& hold) {
  if (write_step_only(hold)) {
    auto prepared = prepare(hold);
    if (!prepared) return fail(std::move(prepared.error()));
    return write(*prepared);
  }
  auto whole = dated_local_ ? emit_withdraws_attestation(*directory_, *dated_local_, hold, now_)
                            : emit_sweep_withdraws(*directory_, sweep_local_, hold);
  if (whole) proven_ = true;
  return whole;
}

// The texts of the emission the run stands for: its store step's failures carry its prefix.
std::string_view WithdrawalRun::context() const {
  return dated_local_ ? "withdraws put_attestation: " : "withdraws emit_attestation: ";
}

Result<federation::PreparedAttestation, BlobError> WithdrawalRun::prepare(const federation::Attestation& hold) const {
  federation::Attestation row;
  if (dated_local_) {
    auto dated = dated_withdraws_row(*dated_local_, key_id_, hold, now_);
    if (!dated) return fail(std::move(dated.error()));
    row = std::move(*dated);
  } else {
    auto input = federation::federation_emit_input(
        "withdraws", federation::withdraws_evidence_json(hold.attestation_id, hold.attestation_type));
    federation::Emitter emitter = local_emitter(sweep_local_, key_id_);
    auto made = federation::signed_emission_row(input, emitter);
    if (!made) return fail(BlobError::backend(std::string(context()) + made.error().display()));
    row = std::move(*made);
  }
  auto checked = federation::check_attestation_arguments(std::move(row));
  if (!checked) return fail(BlobError::backend(std::string(context()) + checked.error().display()));
  auto prepared = federation::prepare_attestation_row(std::move(*checked), std::nullopt);
  if (!prepared) return fail(BlobError::backend(std::string(context()) + prepared.error().display()));
  return std::move(*prepared);
}

Result<void, BlobError> WithdrawalRun::write(const federation::PreparedAttestation& prepared) const {
  auto stored = directory_->put_prepared_attestation(prepared);
  if (!stored) return fail(BlobError::backend(std::string(context()) + stored.error().display()));
  return {};
}

// ---- actor eviction --------------------------------------------------------------------------------

std::string evict_actor_report_json(const EvictActorReport& r) {
  return "{\"blobs_evicted\":" + std::to_string(r.blobs_evicted) +
         ",\"withdraws_emitted\":" + std::to_string(r.withdraws_emitted) +
         ",\"withdraws_failed\":" + std::to_string(r.withdraws_failed) + "}";
}

Result<EvictActorReport, BlobError> evict_actor(const engine::BackendDispatch& backend,
                                                federation::FederationDirectory& directory,
                                                const signing::LocalSigner& local, std::string_view attesting_key_id,
                                                Timestamp now) {
  WithdrawalRun withdrawals = WithdrawalRun::dated(directory, local, now);
  return evict_actor(backend, directory, withdrawals, attesting_key_id);
}

Result<EvictActorReport, BlobError> evict_actor(const engine::BackendDispatch& backend,
                                                federation::FederationDirectory& directory, WithdrawalRun& withdrawals,
                                                std::string_view attesting_key_id) {
  auto listed = directory.list_attestations_by(attesting_key_id);
  if (!listed) {
    return fail(BlobError::backend("evict_actor: list_attestations_by failed: " + listed.error().display()));
  }
  EvictActorReport report;
  // The log target names the store of the engine's dialect.
  const std::string_view target = engine::with_store<Store>(backend, [](auto& s) { return s.log_target(); });
  EvictionBatch batch(backend, &withdrawals,
                      [&](std::optional<Result<void, BlobError>> withdrawal, const Sha256& sha, bool deleted,
                          std::uint64_t) {
                        if (deleted) ++report.blobs_evicted;
                        if (!withdrawal) return;
                        if (*withdrawal) {
                          ++report.withdraws_emitted;
                          return;
                        }
                        ++report.withdraws_failed;
                        log::warn(target, "quarn-persist v3.5.0 evict_actor: withdraws emission failed",
                                  {log::Field("error", withdrawal->error().display()),
                                   log::Field("actor", attesting_key_id), log::Field("sha256_prefix", hash_prefix(sha))});
                      });
  for (const federation::Attestation& a : *listed) {
    if (!is_holds_bytes_type(a.attestation_type)) continue;
    auto sha = held_hash(a.attestation_envelope);
    if (!sha) continue;
    if (auto added = batch.add(&a, *sha); !added) return fail(std::move(added.error()));
  }
  if (auto flushed = batch.flush(); !flushed) return fail(std::move(flushed.error()));
  return report;
}

}  // namespace quarn::replication
