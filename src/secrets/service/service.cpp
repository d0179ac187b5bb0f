#include "secrets/service/service.hpp"

#include <mutex>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/hash.hpp"
#include "secrets/service/content_digest.hpp"
#include "secrets/service/scan.hpp"
#include "secrets/storage/store.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::secrets {
namespace {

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
  Result<const ActiveMasterKey*, SecretsError> get(StorageDialect& storage) {
    if (!key_) {
      auto master = active_master_key(storage);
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
  explicit CallLog(StorageDialect& storage) : storage_(storage) {}
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;
  ~CallLog() { log_access_all_best_effort(storage_, rows_); }

  void add(AccessLogRecord record, bool success, std::optional<std::string> error = std::nullopt) {
    rows_.push_back(PendingAccess{std::move(record), success, std::move(error)});
  }

 private:
  StorageDialect& storage_;
  std::vector<PendingAccess> rows_;
};

// The claim shared by detection and the agent store. The content's digest under the active key
// finds a row that holds the content already; only new content pays for key derivation and
// sealing, which run outside every database lock. Two claims racing past the look-up still meet
// on the unique content_hmac of the INSERT. `row` comes with its metadata; the key, the digest, the
// sealed value and (when `draw_uuid`) a fresh UUID are filled in here.
Result<ClaimStep, ClaimFault> run_claim(StorageDialect& storage, CallKey& key, DetectionDialect& steps,
                                        std::string_view value, ClaimRow row, bool draw_uuid, std::string_view op) {
  auto found = key.get(storage);
  if (!found) return fail(ClaimFault{false, std::move(found.error())});
  const ActiveMasterKey* master = *found;
  const ByteView plaintext = crypto::as_bytes(value);
  row.content_hmac = key.content_hmac(plaintext);
  auto existing = steps.claimed_row(row.content_hmac, op);
  if (!existing) return fail(ClaimFault{false, std::move(existing.error())});
  if (*existing) return ClaimStep{ClaimStatus::AlreadyClaimed, std::move(*existing)};
  if (draw_uuid) row.uuid = new_v4_uuid();
  auto sealed = seal_value(master->bytes, plaintext);
  if (!sealed) return fail(ClaimFault{false, std::move(sealed.error())});
  row.sealed = &*sealed;
  row.key_ref = master->key_ref;
  return steps.claim(row, op);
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

Result<void, SecretsError> refuse_nul_in(std::string_view name, const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (auto r = refuse_nul(name, t); !r) return r;
  }
  return {};
}

// The claim of a value under a fresh UUID (try_claim_secret), its access-log row left in `log`.
Result<ClaimResult, SecretsError> claim_value(StorageDialect& storage, DetectionDialect& steps, CallKey& key,
                                              CallLog& log, std::string_view value, std::string_view description,
                                              Sensitivity sensitivity, const std::vector<std::string>& actions,
                                              std::string_view accessor) {
  const std::optional<std::string> none;
  const ClaimRow row{Uuid{}, nullptr, {}, description, sensitivity, kDetectionPattern, &none, &none, &actions, false, {}};
  auto step = run_claim(storage, key, steps, value, row, true, kTryClaim);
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

// The catalogue of the "global" row, or the default one when there is none.
Result<FilterConfig, SecretsError> filter_config_of(std::optional<StoredFilterRow> row) {
  if (!row) return FilterConfig{"global", json::Object{}, 0, json::now_utc(), "default"};
  StoredFilterRow& r = *row;
  auto value = json::parse(r.config_text);
  if (!value) {
    return fail(SecretsError::backend(
        fmt::fill("config_value JSON decode: {} (raw={})", value.error().message(), r.config_text)));
  }
  return FilterConfig{std::move(r.config_id), std::move(*value), r.version, r.updated_at, std::move(r.updated_by)};
}

// The patterns of a stored catalogue with their compiled regexes, decoded from its text. Decoding is
// a function of the text alone, so the last catalogue decoded is kept for every call that reads the
// same text again (any change of the stored row changes the text or its config_id). Only a catalogue
// that decoded is kept; a regex that does not compile stays uncompiled here and fails the call that
// reaches it.
struct DecodedCatalogue {
  std::string config_id;
  std::string text;
  std::vector<CatalogPattern> patterns;
  std::vector<std::shared_ptr<const CompiledPattern>> compiled;  // null where the regex does not compile
};

class CatalogueCache {
 public:
  std::shared_ptr<const DecodedCatalogue> find(std::string_view config_id, std::string_view text) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (last_ && last_->config_id == config_id && last_->text == text) return last_;
    return nullptr;
  }
  void keep(std::shared_ptr<const DecodedCatalogue> decoded) {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = std::move(decoded);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const DecodedCatalogue> last_;
};

CatalogueCache& catalogue_cache() {
  static CatalogueCache cache;
  return cache;
}

std::string regex_compile_message(std::string_view description, std::string_view error) {
  std::string m = "filter pattern regex compile (description=";
  json::append_debug_quoted(m, description);
  m.append("): ").append(error);
  return m;
}

}  // namespace

SecretsService::SecretsService(const engine::BackendDispatch& backend)
    : storage_(storage_dialect(backend)), steps_(detection_dialect(backend)) {}

// ---- the catalogue -------------------------------------------------------------------------------

Result<FilterConfig, SecretsError> SecretsService::get_filter_config() {
  auto row = steps_->global_filter_row();
  if (!row) return fail(std::move(row.error()));
  return filter_config_of(std::move(*row));
}

Result<FilterUpdateResult, SecretsError> SecretsService::update_filter_config(const FilterUpdateRequest& request,
                                                                              std::string_view accessor) {
  if (auto r = refuse_nul("config_id", request.config_id); !r) return fail(std::move(r.error()));
  if (auto r = refuse_nul("accessor", accessor); !r) return fail(std::move(r.error()));
  if (json::contains_nul(request.new_config)) {
    return fail(SecretsError::invalid_argument("new_config contains U+0000"));
  }
  // The same compact text on both backends, so the catalogue reads back byte for byte alike.
  const std::string text = json::to_text(request.new_config);
  return steps_->upsert_filter(request.config_id, text, accessor, json::now_utc());
}

// ---- claims --------------------------------------------------------------------------------------

Result<ClaimResult, SecretsError> SecretsService::try_claim_secret(std::string_view value,
                                                                   std::string_view description,
                                                                   Sensitivity sensitivity,
                                                                   const std::vector<std::string>& actions,
                                                                   std::string_view accessor) {
  CallKey key;
  CallLog log(*storage_);
  return claim_value(*storage_, *steps_, key, log, value, description, sensitivity, actions, accessor);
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
  for (auto r : {refuse_nul("description", s.description), refuse_nul("detected_pattern", s.detected_pattern),
                 refuse_nul_in("context_hint", s.context_hint), refuse_nul_in("source_message_id", s.source_message_id),
                 refuse_nul_in("auto_decapsulate_for_actions", s.auto_decapsulate_for_actions),
                 refuse_nul("accessor", accessor)}) {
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
  CallLog log(*storage_);
  auto step = run_claim(*storage_, key, *steps_, s.value, row, false, kStoreDetected);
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
  if (auto r = refuse_nul("accessor", accessor); !r) return fail(std::move(r.error()));
  // The events' fields are built only when a subscriber takes DEBUG events of the target.
  if (log::enabled(log::Level::Debug, kServiceLogTarget)) {
    log::emit(log::Level::Debug, kServiceLogTarget, "process_incoming_text begin",
              {{"source_message_id", source_message_id}});
  }
  auto row = steps_->global_filter_row();
  if (!row) return fail(std::move(row.error()));
  std::shared_ptr<const DecodedCatalogue> catalogue;
  if (*row) catalogue = catalogue_cache().find((*row)->config_id, (*row)->config_text);
  if (!catalogue) {
    const bool stored = row->has_value();
    std::string stored_id, stored_text;  // the cache's key, copied on a miss only
    if (stored) {
      stored_id = (*row)->config_id;
      stored_text = (*row)->config_text;
    }
    auto config = filter_config_of(std::move(*row));
    if (!config) return fail(std::move(config.error()));
    const json::Value* listed = config->config_value.get("patterns");
    const json::Value patterns_value = listed ? *listed : json::Value(json::Array{});
    // A catalogue written by other means than the update method may still hold U+0000.
    if (json::contains_nul(patterns_value)) {
      return fail(SecretsError::invalid_argument("filter config patterns contains U+0000"));
    }
    auto patterns = decode_catalog_patterns(patterns_value);
    if (!patterns) {
      return fail(SecretsError::internal(
          fmt::fill("filter config patterns decode (config_id={}): {}", config->config_id, patterns.error())));
    }
    auto decoded = std::make_shared<DecodedCatalogue>();
    decoded->patterns = std::move(*patterns);
    for (const CatalogPattern& p : decoded->patterns) {
      auto compiled = CompiledPattern::shared(p.regex);
      decoded->compiled.push_back(compiled ? std::move(*compiled) : nullptr);
    }
    if (stored) {
      decoded->config_id = std::move(stored_id);
      decoded->text = std::move(stored_text);
      catalogue_cache().keep(decoded);
    }
    catalogue = std::move(decoded);
  }
  DetectionResult result{std::string(text), {}};
  // One key lookup and one access-log transaction for all the claims of this call.
  CallKey key;
  CallLog log(*storage_);
  for (std::size_t i = 0; i < catalogue->patterns.size(); ++i) {
    const CatalogPattern& p = catalogue->patterns[i];
    std::shared_ptr<const CompiledPattern> compiled = catalogue->compiled[i];
    if (!compiled) {
      auto again = CompiledPattern::shared(p.regex);
      if (!again) return fail(SecretsError::internal(regex_compile_message(p.description, again.error())));
      compiled = std::move(*again);
    }
    // Scanned over the working text: placeholders of earlier patterns are text like any other.
    for (const std::string& value : compiled->distinct_matches(result.filtered_text)) {
      auto claim = claim_value(*storage_, *steps_, key, log, value, p.description, p.sensitivity,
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
