#include "ingest/pipeline.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "ingest/admission/write_scope.hpp"
#include "ingest/store/store.hpp"
#include "ingest/verify/verify_at_ingest.hpp"
#include "ingest/wire/batch.hpp"
#include "ingest/wire/decompose.hpp"
#include "pipeline/extract/features.hpp"
#include "pipeline/extract/static_extract.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/keyring/signer.hpp"
#include "quarn/verify/canonical.hpp"
#include "scrub/scrubber.hpp"
#include "json/writer.hpp"
#include "util/log.hpp"

namespace quarn::ingest {
namespace {

using errors::IngestError;

// Per stored component: the hash of its data as received and the scrub signer's signature over
// its data as stored.
struct ScrubEnvelope {
  std::string original_content_hash;
  std::string scrub_signature;
};

crypto::ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The canonical bytes of a component's data object (an absent data object is the empty one).
void canonical_component_data(std::string& buf, const verify::TraceComponent& c) {
  buf.clear();
  verify::write_canonical_object(buf, c.data.object);
}

std::vector<std::string> original_content_hashes(const BatchEnvelope& batch) {
  std::vector<std::string> out;
  std::string buf;
  buf.reserve(256);
  for (const auto& event : batch.events) {
    for (const auto& c : event.trace.components) {
      canonical_component_data(buf, c);
      out.push_back("sha256:" + crypto::sha256_hex(bytes_of(buf)));
    }
  }
  return out;
}

Result<std::vector<ScrubEnvelope>, IngestError> sign_scrubbed(const BatchEnvelope& batch,
                                                              std::vector<std::string> original_hashes,
                                                              const keyring::HardwareSigner& signer) {
  std::vector<ScrubEnvelope> out;
  out.reserve(original_hashes.size());
  std::string buf;
  buf.reserve(256);
  std::size_t k = 0;
  for (const auto& event : batch.events) {
    for (const auto& c : event.trace.components) {
      canonical_component_data(buf, c);
      auto sig = signer.sign(bytes_of(buf));
      if (!sig) return fail(IngestError::sign(sig.error().display()));
      out.push_back({std::move(original_hashes[k++]), crypto::base64_encode(*sig)});
    }
  }
  return out;
}

// Features whose JSON form could not be written: their traces' rows land without them, and the
// batch says so once, after its rows are written.
struct FeatureWriteFailures {
  std::size_t count = 0;
  std::string first_error;  // the display text of the first failure
};

// The features of one scrubbed trace as JSON text, stored with each of its rows. Best effort: a
// trace whose features cannot be written is stored without them.
std::shared_ptr<const std::string> extracted_features(const verify::CompleteTrace& trace,
                                                      FeatureWriteFailures& failures) {
  auto value = complete_trace_to_value(trace);
  if (!value) {
    log::warn(log::kIngest, "trace serialize for extract failed; skipping",
              {{"error", value.error()}, {"trace_id", trace.trace_id}});
    return nullptr;
  }
  auto json_form = pipeline::features_to_value(pipeline::static_extract_features(*value, trace.deployment_profile));
  if (!json_form) {
    if (failures.count++ == 0) failures.first_error = "backend: features serialize: " + json_form.error();
    return nullptr;
  }
  auto text = std::make_shared<std::string>();
  json::write_value(*text, *json_form);
  return text;
}

}  // namespace

Result<BatchSummary, IngestError> ingest_batch(const IngestContext& ctx, std::string_view body, VerifyMode mode) {
  BatchSummary summary;
  const std::string wire_body_sha256 = crypto::sha256_hex(bytes_of(body));

  auto parsed = parse_batch_envelope(body);
  if (!parsed) return fail(IngestError::schema(std::move(parsed.error())));
  BatchEnvelope batch = std::move(*parsed);
  summary.envelopes_processed = batch.events.size();

  if (mode == VerifyMode::Full) {
    SigningKeyCache keys;  // one read per signer and batch
    for (const auto& event : batch.events) {
      if (auto ok = verify_trace_at_ingest(ctx.backend, event.trace, wire_body_sha256, &keys); !ok) {
        return fail(std::move(ok.error()));
      }
      ++summary.signatures_verified;
    }
  }

  std::vector<std::string> original_hashes = original_content_hashes(batch);

  auto scrubbed = ctx.scrubber.scrub(batch);
  if (!scrubbed) return fail(IngestError::scrub(std::move(scrubbed.error())));
  summary.scrubbed_fields = *scrubbed;
  // What the scrubber hands back must still be a batch this system stores.
  if (auto ok = ctx.scrubber.rewrites() ? validate_batch_envelope(batch) : Result<void, errors::SchemaError>{}; !ok) {
    return fail(IngestError::scrub(errors::ScrubError::external("scrubbed batch refused: " + ok.error().display())));
  }

  // One clock reading for the whole batch.
  const json::Timestamp scrub_time = json::now_utc_precise();
  auto envelopes = sign_scrubbed(batch, std::move(original_hashes), ctx.scrub_signer);
  if (!envelopes) return fail(std::move(envelopes.error()));

  std::vector<NewTraceEventRow> event_rows;
  std::vector<TraceLlmCallRow> llm_rows;
  WriteScopeGate gate(ctx.directory, std::string(ctx.scrub_key_id));
  std::size_t k = 0;
  FeatureWriteFailures feature_failures;
  for (const auto& event : batch.events) {
    auto rows = decompose_trace(event.trace);
    if (!rows) return fail(IngestError::schema(std::move(rows.error())));
    const auto features = extracted_features(event.trace, feature_failures);
    for (auto& row : rows->events) {
      row.extracted_features = features;
      // The scrubber cannot change a trace's component count, so rows and envelopes pair up.
      ScrubEnvelope& env = (*envelopes)[k++];
      row.original_content_hash = std::move(env.original_content_hash);
      row.scrub_signature = std::move(env.scrub_signature);
      row.scrub_key_id = std::string(ctx.scrub_key_id);
      row.scrub_timestamp = scrub_time;
      row.pre_verified = mode == VerifyMode::TrustPreVerified;
      if (auto ok = gate.apply(row.cohort_scope, row.cohort_target_id); !ok) return fail(std::move(ok.error()));
      event_rows.push_back(std::move(row));
    }
    for (auto& call : rows->llm_calls) llm_rows.push_back(std::move(call));
  }

  auto written = engine::with_store<Store>(
      ctx.backend, [&](auto& s) { return s.insert_trace_batch(event_rows, llm_rows); });
  if (!written) return fail(IngestError::store(std::move(written.error())));
  summary.trace_events_inserted = written->events.inserted;
  summary.trace_events_conflicted = written->events.conflicted;
  summary.trace_llm_calls_inserted = written->llm_calls_inserted;
  // The features are written with their rows, in the same statement; what failed is only what could
  // not be written as JSON. `count` is the number of traces whose rows landed without features.
  if (feature_failures.count > 0) {
    log::warn(log::kIngest, "pipeline extract UPDATE failed; rows landed with extracted_features=NULL",
              {{"error", feature_failures.first_error}, {"count", feature_failures.count}});
  }

  return summary;
}

}  // namespace quarn::ingest
