// The audit-chain reads around the store's (Store::list_entries, Store::verify_chain): the
// listing's argument checks and page, the per-entry tests of a walk, the run over every tenant and
// the JSON forms of the results.
#include "audit/chain.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "audit/store.hpp"
#include "engine/engine.hpp"
#include "engine/tasks.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/transparency.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::audit {

// ---- listing --------------------------------------------------------------------------------------

Result<AuditFilter, json::Error> audit_filter_from_json(std::string_view text) { return json::decode<AuditFilter>(text); }

Result<AuditCursor, json::Error> audit_cursor_from_json(std::string_view text) { return json::decode<AuditCursor>(text); }

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// An absent filter passes, since it adds no condition to the query; `field` only names the culprit
// in the message.
Result<void, AuditError> refuse_nul(std::string_view field, const std::optional<std::string>& v) {
  if (v && has_nul(*v)) return fail(AuditError::invalid_argument(fmt::fill("{} must not contain U+0000", field)));
  return {};
}

// 64 MiB, the ceiling on the one-time reservation in write_page, not on the size of a page.
constexpr std::size_t kMostPageReserve = std::size_t{64} << 20;

// Appends to `out` and relies on items being in the listing's order, because the cursor is taken
// from the last of them.
void write_page(std::string& out, const std::vector<AuditEntry>& items, std::int64_t limit) {
  out.append("{\"items\":[");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    // The difference from this mark is the first entry's written size. With 101 items and a first
    // entry of 1000 bytes, the reservation adds (1000 + 1) * 100 * 5 / 4 + 256 = 125381 bytes; the
    // 1 is for the comma.
    const std::size_t before = out.size();
    serialize_audit_entry(items[i], out);
    // After the first entry the page is sized once for that many more of its size (and a margin),
    // so a wide page is not regrown and copied again and again as it fills; never by more than
    // kMostPageReserve, whatever the first entry holds (past that the text grows as it goes).
    if (i == 0) out.reserve(out.size() + std::min(kMostPageReserve, (out.size() - before + 1) * (items.size() - 1) * 5 / 4 + 256));
  }
  out.push_back(']');
  // A full page is the only sign that more may follow. With limit 2 and exactly two matches the
  // cursor is still written, and the next request returns an empty page without one; a short page
  // ends the listing at once.
  if (!items.empty() && static_cast<std::int64_t>(items.size()) == limit) {
    const AuditEntry& last = items.back();
    out.append(",\"next_cursor\":{\"version\":\"v1\",\"last_ts\":\"");
    json::append_rfc3339(out, last.recorded_at);
    out.append("\",\"last_id\":");
    json::write_string(out, last.entry_id);
    out.push_back('}');
  }
  out.push_back('}');
}

}  // namespace

// Every argument is checked before a store is touched, so a bad request fails the same way on each
// backend. The filter is borrowed by pointer and must outlive the store call, which it does here.
Result<std::string, AuditError> list_entries(const engine::BackendDispatch& backend, const AuditFilter& filter,
                                             const std::optional<AuditCursor>& cursor, std::int64_t limit) {
  if (filter.tenant_id.empty())
    return fail(AuditError::invalid_argument("tenant_id is required (AV-51 \xE2\x80\x94 no cross-tenant reads)"));
  if (limit < 1 || limit > kMaxListLimit)
    return fail(AuditError::invalid_argument(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  if (has_nul(filter.tenant_id)) return fail(AuditError::invalid_argument("tenant_id must not contain U+0000"));
  for (auto [name, value] : {std::pair{"action_type", &filter.action_type}, std::pair{"actor_id", &filter.actor_id},
                             std::pair{"subject_kind", &filter.subject_kind},
                             std::pair{"subject_id", &filter.subject_id}}) {
    if (auto ok = refuse_nul(name, *value); !ok) return fail(std::move(ok.error()));
  }
  ListQuery q;
  q.filter = &filter;
  q.limit = limit;
  if (cursor) {
    if (cursor->version != "v1")
      return fail(AuditError::invalid_argument(
          fmt::fill("AuditCursor version {} unsupported (expected v1)", cursor->version)));
    // A cursor with an empty last_id is treated as no cursor: its last_ts is ignored and the
    // listing starts from the first page.
    if (!cursor->last_id.empty()) {
      // Entry ids are UUIDs on both backends; the stored SQLite text is the lower-case form.
      auto id = parse_entry_id(cursor->last_id);
      if (!id) return fail(std::move(id.error()));
      // Timestamp and id are set together: the store tests only cursor_id and then reads both. The
      // pair is needed because entries may share a recorded_at, and the id decides their order.
      q.cursor_ts = cursor->last_ts;
      q.cursor_id = *id;
    }
  }
  auto items = engine::with_store<Store>(backend, [&](auto& s) { return s.list_entries(q); });
  if (!items) return fail(std::move(items.error()));
  std::string out;
  write_page(out, *items, limit);
  return out;
}

// ---- one chain ------------------------------------------------------------------------------------

namespace {

// Indexed by the numeric value of ChainBreakReason, as is kNames below. A reason added or moved in
// the enum needs the same change at the same position in both arrays, or breaks are reported under
// the wrong reason.
constexpr std::string_view kTokens[] = {"entry_hash_mismatch",        "prev_hash_mismatch",  "sequence_gap",
                                        "signature_failure",          "genesis_prev_hash_not_zero",
                                        "merkle_leaf_missing",        "merkle_leaf_mismatch"};
constexpr std::string_view kNames[] = {"EntryHashMismatch",      "PrevHashMismatch",  "SequenceGap",
                                       "SignatureFailure",       "GenesisPrevHashNotZero",
                                       "MerkleLeafMissing",      "MerkleLeafMismatch"};

// The break an entry makes: a result, not an error.
Result<std::optional<ChainBreak>, AuditError> brk(std::int64_t at, ChainBreakReason r, std::string detail) {
  return std::optional<ChainBreak>(ChainBreak{at, r, std::move(detail)});
}

}  // namespace

// The token goes into the JSON of a single chain, the name into the reason text of the all-chains
// summary. Neither checks its index, so `r` must be a declared enumerator.
std::string_view chain_break_token(ChainBreakReason r) { return kTokens[static_cast<int>(r)]; }
std::string_view chain_break_name(ChainBreakReason r) { return kNames[static_cast<int>(r)]; }

// An error, a break and a pass are three different answers: a break is a successful result holding
// a value, a pass is a successful result holding none. Entries must come in ascending sequence
// order, one call each, and the caller must stop at the first break, since the state moves on only
// after a pass.
Result<std::optional<ChainBreak>, AuditError> ChainChecker::check(const AuditEntry& e, const LeafHash& leaf) {
  // Counted before the tests, so the breaking entry is included: a break at the third entry read
  // reports 3 entries walked.
  ++walked_;
  const std::int64_t seq = e.sequence_number;
  const auto& prev = e.prev_hash.bytes;
  if (passed_) {
    // Tested before the hash link, so a missing entry is named as a gap and not as a hash
    // mismatch: after sequence 4, a row with 6 gives "expected 5 got 6".
    if (seq != last_seq_ + 1)
      return brk(seq, ChainBreakReason::SequenceGap, fmt::fill("expected {} got {}", last_seq_ + 1, seq));
    // The size is compared first because this form of std::equal takes no end for the second range
    // and would read on as far as prev_hash goes.
    if (prev.size() != last_hash_.size() || !std::equal(prev.begin(), prev.end(), last_hash_.begin()))
      return brk(seq, ChainBreakReason::PrevHashMismatch,
                 fmt::fill("prev_hash at seq {} did not match prior entry's entry_hash", seq));
  } else {
    // A range whose first entries are gone must not pass: the first row read is the one asked for.
    if (seq != from_) return brk(seq, ChainBreakReason::SequenceGap, fmt::fill("expected {} got {}", from_, seq));
    // Only sequence 1 has a fixed predecessor value. A walk that starts later, say at 5, has not
    // read entry 4, so the link of its first entry is left unchecked.
    if (seq == 1 && (prev.size() != 32 || std::any_of(prev.begin(), prev.end(), [](std::uint8_t b) { return b; })))
      return brk(1, ChainBreakReason::GenesisPrevHashNotZero, "genesis entry must have prev_hash = all zeros");
  }
  // Both byte forms in one pass: the hash over the pre-image, the signature over the rest.
  const EntryByteForms forms = entry_byte_forms(e);
  // The hash is recomputed from the entry's fields, so a changed field shows here even when the
  // stored hashes still link up with each other.
  const auto computed = crypto::sha256(crypto::as_bytes(forms.preimage));
  const auto& stored = e.entry_hash.bytes;
  if (stored.size() != 32 || !std::equal(stored.begin(), stored.end(), computed.begin()))
    return brk(seq, ChainBreakReason::EntryHashMismatch,
               fmt::fill("entry_hash at seq {} does not match canonical-bytes derivation", seq));
  // A failed verification becomes a break with its cause in the detail, not an error of the walk.
  if (auto sig = verify_entry_signature_over(e, forms.signing); !sig)
    return brk(seq, ChainBreakReason::SignatureFailure,
               fmt::fill("signature failed at seq {}: {}", seq, sig.error().display()));
  // Without a log the leaf is ignored altogether, present or not. With one, a missing leaf and a
  // wrong leaf are separate breaks.
  if (log_kept_) {
    if (!leaf) return brk(seq, ChainBreakReason::MerkleLeafMissing, fmt::fill("no merkle leaf for seq {}", seq));
    // Built from the same pre-image as entry_hash, but with the Merkle leaf function, so the leaf
    // is compared with this value and not with `computed`.
    const auto expected = verify::merkle_leaf_hash(crypto::as_bytes(forms.preimage));
    if (leaf->size() != 32 || !std::equal(leaf->begin(), leaf->end(), expected.begin()))
      return brk(seq, ChainBreakReason::MerkleLeafMismatch,
                 fmt::fill("merkle leaf of seq {} does not match the entry's canonical bytes", seq));
  }
  // Reached only when every test passed. The stored hash is then known to be 32 bytes and equal to
  // the recomputed one, so the next entry's prev_hash is held against a proven value.
  passed_ = true;
  last_seq_ = seq;
  std::copy(stored.begin(), stored.end(), last_hash_.begin());
  return std::optional<ChainBreak>{};
}

// The outer "outcome" holds an object with an "outcome" of its own: an intact chain ends in
// "outcome":{"outcome":"ok"}}.
std::string chain_verification_to_json(const ChainVerification& v) {
  std::string out;
  out.reserve(128 + v.tenant_id.size() + (v.broken ? v.broken->detail.size() : 0));
  out.append("{\"tenant_id\":");
  json::write_string(out, v.tenant_id);
  fmt::fill_into(out, ",\"from_sequence\":{},\"to_sequence\":{},\"entries_walked\":{},\"outcome\":", v.from_sequence,
                 v.to_sequence, v.entries_walked);
  if (!v.broken) {
    out.append("{\"outcome\":\"ok\"}}");
    return out;
  }
  // The token comes from the fixed table and can be written between quotes as it is; the detail
  // may carry a verifier's message and goes through write_string for escaping.
  fmt::fill_into(out, "{\"outcome\":\"break\",\"at_sequence\":{},\"reason\":\"{}\",\"detail\":", v.broken->at_sequence,
                 chain_break_token(v.broken->reason));
  json::write_string(out, v.broken->detail);
  out.append("}}");
  return out;
}

Result<ChainVerification, AuditError> verify_chain(const engine::BackendDispatch& backend, std::string_view tenant_id,
                                                   std::int64_t from_sequence, std::optional<std::int64_t> to_sequence,
                                                   const WalkOptions& options) {
  return engine::with_store<Store>(
      backend, [&](auto& s) { return s.verify_chain(tenant_id, from_sequence, to_sequence, options); });
}

// ---- every chain ----------------------------------------------------------------------------------

Result<AllChainsSummary, std::string> verify_all_chains(const engine::BackendDispatch& backend,
                                                        const WalkOptions& options) {
  // Failing to list the tenants is the only error this function returns; a failure on one tenant
  // is recorded in the summary instead.
  auto tenants = engine::with_store<Store>(backend, [](auto& s) { return s.list_tenants(); });
  if (!tenants) return fail(std::move(tenants.error()));
  AllChainsSummary s;
  // The number of tenants listed, set before any walk, so a stopped run still reports all of them
  // and not just those it reached.
  s.tenants_checked = tenants->size();
  for (const std::string& tenant : *tenants) {
    // A stop yields the partial summary with `stopped` set, not an error. all_ok then speaks only
    // for the tenants walked so far, so callers must look at `stopped` first.
    if (options.stop && options.stop()) {
      s.stopped = true;
      return s;
    }
    // From sequence 1 with no upper end, which the store resolves to the tenant's current tail.
    auto walk = verify_chain(backend, tenant, 1, std::nullopt, options);
    if (!walk) {
      // The store answers a stop in mid-walk with an error, so the stop is asked again here;
      // otherwise an interrupted walk would be listed as a broken chain.
      if (options.stop && options.stop()) {
        s.stopped = true;
        return s;
      }
      s.all_ok = false;
      // Sequence 0 marks a walk that failed rather than an entry that broke, as sequences start at
      // 1. The run goes on, so one unreadable tenant does not hide the state of the others.
      s.breaks.push_back(SummaryBreak{tenant, "verify_chain error: " + walk.error().display(), 0});
      continue;
    }
    // A broken chain adds the entries up to and including its break; a walk that failed adds
    // nothing.
    s.total_entries_walked += walk->entries_walked;
    if (walk->broken) {
      s.all_ok = false;
      s.breaks.push_back(SummaryBreak{
          tenant, fmt::fill("{}: {}", chain_break_name(walk->broken->reason), walk->broken->detail),
          walk->broken->at_sequence});
    }
  }
  return s;
}

// `stopped` is not part of this form, so a partial summary reads like a complete one; whoever
// needs the difference must take it from the struct.
std::string all_chains_summary_to_json(const AllChainsSummary& s) {
  std::string out;
  out.reserve(96 + s.breaks.size() * 128);
  out.append(s.all_ok ? "{\"all_ok\":true,\"breaks\":[" : "{\"all_ok\":false,\"breaks\":[");
  for (std::size_t i = 0; i < s.breaks.size(); ++i) {
    const SummaryBreak& b = s.breaks[i];
    if (i) out.push_back(',');
    fmt::fill_into(out, "{\"at_sequence\":{},\"reason\":", b.at_sequence);
    json::write_string(out, b.reason);
    out.append(",\"tenant_id\":");
    json::write_string(out, b.tenant_id);
    out.push_back('}');
  }
  fmt::fill_into(out, "],\"tenants_checked\":{},\"total_entries_walked\":{}}", s.tenants_checked,
                 s.total_entries_walked);
  return out;
}

// An engine with a local signer is taken to keep a Merkle log, so an entry without a leaf is a
// break. Without a signer the store asks for each tenant whether it has a log.
WalkOptions walk_options_for(const engine::Engine& engine) {
  WalkOptions options;
  options.log_kept = engine.local_signer() != nullptr;
  return options;
}

// False when the engine has no shared state or no runtime to run the task on; otherwise the answer
// is that of the spawn. The outcome of the check itself is only logged.
bool start_boot_audit_self_check(const engine::Engine& engine) {
  const auto& shared = engine.shared();
  if (!shared || !shared->runtime) return false;
  // The task must not keep the engine alive: it holds the backend handles and a weak reference,
  // through which it learns that the engine was closed, reset or dropped.
  std::weak_ptr<engine::EngineShared> weak = shared;
  engine::BackendDispatch backend = shared->backend;
  // log_kept is worked out now, while `engine` is valid; the detached task may run after the
  // caller's reference is gone and must not capture it.
  return shared->runtime->spawn_detached([weak = std::move(weak), backend = std::move(backend),
                                          log_kept = walk_options_for(engine).log_kept] {
    WalkOptions options;
    options.log_kept = log_kept;
    // Refers to the task's own captured `weak`, which lives as long as the task runs and so
    // outlasts `options`.
    options.stop = [&weak] {
      if (weak.expired() || engine::background_work_stopped()) return true;
      // The last owner may let go between the expired() test and this lock, hence the null test
      // below. The strong reference lasts only for this call, so the walk does not hold the engine
      // open between checks.
      auto alive = weak.lock();
      return !alive || alive->closed.load(std::memory_order_acquire);
    };
    auto summary = verify_all_chains(backend, options);
    // A close during the walk also shows as a failed read of the closed connection: that is the
    // engine going away, not a fault of the log.
    if ((summary && summary->stopped) || (!summary && options.stop())) {
      log::debug(log::kBinding, "quarn-persist: boot audit self-check stopped: engine closed");
      return;
    }
    if (!summary) {
      // Only a failure to list the tenants with the engine still open gets here; it is logged as
      // an error, apart from a report of breaks.
      engine::log_boot_audit_self_check(fail(std::move(summary.error())));
      return;
    }
    engine::AuditChainsReport report;
    report.tenants = summary->tenants_checked;
    report.entries_walked = summary->total_entries_walked;
    report.all_sound = summary->all_ok;
    report.breaks.reserve(summary->breaks.size());
    // The loop variable is not const so that the texts can be moved out of the summary, which is
    // not used afterwards. A failed walk arrives here with sequence 0.
    for (auto& b : summary->breaks)
      report.breaks.push_back(
          engine::AuditChainBreak{std::move(b.tenant_id), static_cast<std::uint64_t>(b.at_sequence), std::move(b.reason)});
    engine::log_boot_audit_self_check(report);
  });
}

}  // namespace quarn::audit
