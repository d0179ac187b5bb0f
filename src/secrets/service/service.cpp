#include "secrets/service/service.hpp"

#include "json/writer.hpp"
#include "quarn/crypto/hash.hpp"
#include "secrets/service/content_digest.hpp"
#include "secrets/service/scan.hpp"
#include "secrets/service/store.hpp"
#include "secrets/storage/store.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::secrets {
namespace {

using service::ClaimFault;
using service::ClaimRow;
using service::ClaimStatus;
using service::ClaimStep;

constexpr std::string_view kTryClaim = "try_claim_secret";
constexpr std::string_view kStoreDetected = "store_detected_secret";
// The pattern every claim of detection stores; the catalogue's pattern_id is not kept.
constexpr std::string_view kDetectionPattern = "manual";

// The active master key of one call, read from storage at its first claim and kept for the call's
// other claims: a key rotated while a call runs is seen by its next call, as it would be by a claim
// that had read the key just before the rotation. A call that claims nothing reads no key. The
// content digest under the key is set up with it, once for all the call's values.
class CallKey {
 public:
  Result<const ActiveMasterKey*, SecretsError> get(const engine::BackendDispatch& backend) {
    if (!key_) {
      auto master = engine::with_store<storage::Store>(backend, [](auto& s) { return s.active_master_key(); });
      if (!master) return fail(std::move(master.error()));
      key_ = std::move(*master);
      digest_.emplace(key_->bytes);
    }
    return &*key_;
  }

  // The content_hmac of `value` under the key; after a get() that succeeded.
  crypto::Sha256Digest content_hmac(ByteView value) const { return digest_->of(value); }

 private:
  std::optional<ActiveMasterKey> key_;
  std::optional<ContentDigest> digest_;
};

// The access-log rows of one call, written in their order when the call ends, in one transaction
// (a detection call's claims share one commit instead of one each). Every return path of the call
// writes them, failures included.
class CallLog {
 public:
  explicit CallLog(const engine::BackendDispatch& backend) : backend_(backend) {}
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;
  ~CallLog() {
    engine::with_store<storage::Store>(backend_, [&](auto& s) { s.log_access_all_best_effort(rows_); });
  }

  void add(AccessLogRecord record, bool success, std::optional<std::string> error = std::nullopt) {
    rows_.push_back(PendingAccess{std::move(record), success, std::move(error)});
  }

 private:
  const engine::BackendDispatch& backend_;
  std::vector<PendingAccess> rows_;
};

// The claim shared by detection and the agent store. The content's digest under the active key
// finds a row that holds the content already; only new content pays for key derivation and
// sealing, which run outside every database lock. Two claims racing past the look-up still meet
// on the unique content_hmac of the INSERT. `row` comes with its metadata; the key, the digest, the
// sealed value and (when `draw_uuid`) a fresh UUID are filled in here.
Result<ClaimStep, ClaimFault> run_claim(const engine::BackendDispatch& backend, CallKey& key, std::string_view value,
                                        ClaimRow row, bool draw_uuid, std::string_view op) {
  auto found = key.get(backend);
  if (!found) return fail(ClaimFault{false, std::move(found.error())});
  const ActiveMasterKey* master = *found;
  const ByteView plaintext = crypto::as_bytes(value);
  row.content_hmac = key.content_hmac(plaintext);
  auto existing = engine::with_store<service::Store>(
      backend, [&](auto& s) { return s.claimed_row(row.content_hmac, op); });
  if (!existing) return fail(ClaimFault{false, std::move(existing.error())});
  if (*existing) return ClaimStep{ClaimStatus::AlreadyClaimed, std::move(*existing)};
  if (draw_uuid) row.uuid = new_v4_uuid();
  auto sealed = seal_value(master->bytes, plaintext);
  if (!sealed) return fail(ClaimFault{false, std::move(sealed.error())});
  row.sealed = &*sealed;
  row.key_ref = master->key_ref;
  return engine::with_store<service::Store>(backend, [&](auto& s) { return s.claim(row, op); });
}

AccessLogRecord store_entry(std::optional<Uuid> uuid, std::string_view accessor, std::string purpose) {
  return AccessLogRecord{uuid, std::string(accessor), AccessOperation::Store, std::nullopt, std::move(purpose)};
}

Result<Uuid, SecretsError> stored_uuid(const SecretReference& ref) {
  auto u = parse_uuid_text(ref.uuid);
  if (!u) return fail(SecretsError::internal(fmt::fill("uuid parse: {}", u.error())));
  return *u;
}

// The answer of a settled claim, after its access-log row ("{prefix} stored: {detail}" or
// "{prefix} already_claimed: {detail}").
Result<ClaimResult, SecretsError> settled(CallLog& log, ClaimStep step, std::string_view accessor,
                                          std::string_view prefix, std::string_view detail) {
  auto logged_uuid = stored_uuid(*step.ref);
  if (!logged_uuid) return fail(std::move(logged_uuid.error()));
  const bool stored = step.status == ClaimStatus::Stored;
  log.add(store_entry(*logged_uuid, accessor, fmt::fill("{} {}: {}", prefix, stored ? "stored" : "already_claimed", detail)),
          true);
  return ClaimResult{stored ? ClaimOutcome::Stored : ClaimOutcome::AlreadyClaimed, std::move(*step.ref)};
}

Result<void, SecretsError> refuse_nul_in(std::string_view name, const std::optional<std::string>& text) {
  if (!text) return {};
  return refuse_nul(name, *text);
}

Result<void, SecretsError> refuse_key_text_in(std::string_view name, const std::optional<std::string>& text) {
  if (!text) return {};
  return refuse_key_text(name, *text);
}

Result<void, SecretsError> refuse_nul_in(std::string_view name, const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (auto r = refuse_nul(name, t); !r) return r;
  }
  return {};
}

// The claim of a value under a fresh UUID (try_claim_secret), its access-log row left in `log`.
Result<ClaimResult, SecretsError> claim_value(const engine::BackendDispatch& backend, CallKey& key, CallLog& log,
                                              std::string_view value, std::string_view description,
                                              Sensitivity sensitivity, const std::vector<std::string>& actions,
                                              std::string_view accessor) {
  const std::optional<std::string> none;
  const ClaimRow row{Uuid{}, nullptr, {}, description, sensitivity, kDetectionPattern, &none, &none, &actions, false, {}};
  auto step = run_claim(backend, key, value, row, true, kTryClaim);
  if (!step) {
    if (step.error().at_insert) {
      log.add(store_entry(std::nullopt, accessor, std::string(description)), false, step.error().error.display());
    }
    return fail(std::move(step.error().error));
  }
  if (step->status == ClaimStatus::UuidInUse) {
    // A fresh random UUID that is taken already: no row holds this content, and none was written.
    return fail(SecretsError::backend("try_claim_secret conflict-recovery: the fresh secret_uuid is taken"));
  }
  return settled(log, std::move(*step), accessor, kTryClaim, description);
}

std::string regex_compile_message(std::string_view description, std::string_view error) {
  std::string m = "filter pattern regex compile (description=";
  json::append_debug_quoted(m, description);
  m.append("): ").append(error);
  return m;
}

}  // namespace

// ---- claims --------------------------------------------------------------------------------------

Result<ClaimResult, SecretsError> SecretsService::try_claim_secret(std::string_view value,
                                                                   std::string_view description,
                                                                   Sensitivity sensitivity,
                                                                   const std::vector<std::string>& actions,
                                                                   std::string_view accessor) {
  CallKey key;
  CallLog log(backend_);
  return claim_value(backend_, key, log, value, description, sensitivity, actions, accessor);
}

Result<ClaimResult, SecretsError> SecretsService::store_detected_secret(const DetectedSecret& s,
                                                                        std::string_view accessor) {
  if (s.secret_uuid.empty()) return fail(SecretsError::invalid_argument("secret_uuid required"));
  auto uuid = parse_uuid_text(s.secret_uuid);
  if (!uuid) {
    return fail(SecretsError::invalid_argument(fmt::fill("secret_uuid is not a valid UUID: {}", uuid.error())));
  }
  if (s.value.empty()) return fail(SecretsError::invalid_argument("value required"));
  if (s.detected_pattern.empty()) return fail(SecretsError::invalid_argument("detected_pattern required"));
  if (s.description.empty()) return fail(SecretsError::invalid_argument("description required"));
  for (auto r : {refuse_nul("description", s.description), refuse_key_text("detected_pattern", s.detected_pattern),
                 refuse_nul_in("context_hint", s.context_hint), refuse_key_text_in("source_message_id", s.source_message_id),
                 refuse_nul_in("auto_decapsulate_for_actions", s.auto_decapsulate_for_actions),
                 refuse_key_text("accessor", accessor)}) {
    if (!r) return fail(std::move(r.error()));
  }
  const ClaimRow row{*uuid,
                     nullptr,
                     {},
                     s.description,
                     s.sensitivity,
                     s.detected_pattern,
                     &s.context_hint,
                     &s.source_message_id,
                     &s.auto_decapsulate_for_actions,
                     s.manual_access_only,
                     {}};
  CallKey key;
  CallLog log(backend_);
  auto step = run_claim(backend_, key, s.value, row, false, kStoreDetected);
  const std::string failed_purpose = fmt::fill("store_detected_secret failed: {}", s.detected_pattern);
  if (!step) {
    if (step.error().at_insert) {
      log.add(store_entry(std::nullopt, accessor, failed_purpose), false, step.error().error.display());
    }
    return fail(std::move(step.error().error));
  }
  if (step->status == ClaimStatus::UuidInUse) {
    auto refused = SecretsError::invalid_argument(
        fmt::fill("secret_uuid {} already in use for a different plaintext", s.secret_uuid));
    log.add(store_entry(*uuid, accessor, failed_purpose), false, refused.display());
    return fail(std::move(refused));
  }
  return settled(log, std::move(*step), accessor, kStoreDetected, s.detected_pattern);
}

// ---- detection -----------------------------------------------------------------------------------

Result<DetectionResult, SecretsError> SecretsService::process_incoming_text(std::string_view text,
                                                                            std::string_view source_message_id,
                                                                            std::string_view accessor) {
  if (auto r = refuse_key_text("accessor", accessor); !r) return fail(std::move(r.error()));
  // The events' fields are built only when a subscriber takes DEBUG events of the target.
  if (log::enabled(log::Level::Debug, kServiceLogTarget)) {
    log::emit(log::Level::Debug, kServiceLogTarget, "process_incoming_text begin",
              {{"source_message_id", source_message_id}});
  }
  auto config = engine::with_store<service::Store>(backend_, [](auto& s) { return s.get_filter_config(); });
  if (!config) return fail(std::move(config.error()));
  static const json::Value kNoPatterns{json::Array{}};
  const json::Value* listed = config->config_value.get("patterns");
  const json::Value& patterns_value = listed ? *listed : kNoPatterns;
  // A catalogue written by other means than the update method may still hold U+0000.
  if (json::contains_nul(patterns_value)) {
    return fail(SecretsError::invalid_argument("filter config patterns contains U+0000"));
  }
  auto patterns = decode_catalog_patterns(patterns_value);
  if (!patterns) {
    return fail(SecretsError::internal(
        fmt::fill("filter config patterns decode (config_id={}): {}", config->config_id, patterns.error())));
  }
  DetectionResult result{std::string(text), {}};
  // One key lookup and one access-log transaction for all the claims of this call.
  CallKey key;
  CallLog log(backend_);
  for (const CatalogPattern& p : *patterns) {
    auto compiled = CompiledPattern::shared(p.regex);
    if (!compiled) return fail(SecretsError::internal(regex_compile_message(p.description, compiled.error())));
    // Scanned over the working text: placeholders of earlier patterns are text like any other.
    for (const std::string& value : (*compiled)->distinct_matches(result.filtered_text)) {
      auto claim = claim_value(backend_, key, log, value, p.description, p.sensitivity,
                               p.auto_decapsulate_for_actions, accessor);
      if (!claim) return fail(std::move(claim.error()));
      result.filtered_text = replace_all(result.filtered_text, value, secret_placeholder(claim->ref));
      result.refs.push_back(std::move(claim->ref));
    }
  }
  if (log::enabled(log::Level::Debug, kServiceLogTarget)) {
    log::emit(log::Level::Debug, kServiceLogTarget, "process_incoming_text done",
              {{"source_message_id", source_message_id}, {"detected_count", result.refs.size()}});
  }
  return result;
}

}  // namespace quarn::secrets
