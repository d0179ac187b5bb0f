/*
 * Builds the JSON value that a trace signature covers, in a layout chosen by the trace's schema
 * version, and verifies the signature over the canonical bytes of that value. The 2.7.0 and 2.7.9
 * layouts share one builder and differ by a flag, while the legacy layout keeps the components and
 * trace level with empty values pruned. A version that is not listed ends in an error rather than
 * a fallback layout. Signatures depend on exact bytes, so a changed key, default or omission here
 * breaks signatures already made.
 */
#include "quarn/verify/trace_verify.hpp"

#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/canonical.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::verify {
namespace {

// An absent task id becomes an explicit null, so the key stays in the signed object.
json::Value task_id_value(const CompleteTrace& t) { return t.task_id ? json::Value(*t.task_id) : json::Value(); }

json::Value component_value(const TraceComponent& c, const std::string* agent_id_hash) {
  std::vector<json::Member> m = {
      {"component_type", component_type_str(c.component_type)},
      {"data", c.data.object},
      {"event_type", event_type_str(c.event_type)},
      {"timestamp", c.timestamp.text},
  };
  // A component's own hash wins, and the trace's hash fills in when it has none. With a null
  // pointer the key is left out, even if the component carries a hash.
  if (agent_id_hash) m.push_back({"agent_id_hash", c.agent_id_hash ? *c.agent_id_hash : *agent_id_hash});
  return json::Object::from_unsorted(std::move(m));
}

json::Value nine_fields(const CompleteTrace& t, bool v279) {
  json::Array components;
  components.reserve(t.components.size());
  for (const auto& c : t.components) components.push_back(component_value(c, v279 ? &t.agent_id_hash : nullptr));
  std::vector<json::Member> m = {
      {"agent_id_hash", t.agent_id_hash},
      {"completed_at", t.completed_at.text},
      {"components", std::move(components)},
      {"started_at", t.started_at.text},
      {"task_id", task_id_value(t)},
      {"thought_id", t.thought_id},
      {"trace_id", t.trace_id},
      {"trace_level", trace_level_str(t.trace_level)},
      {"trace_schema_version", t.trace_schema_version},
  };
  // An absent profile adds no key at all, unlike task_id, which is written as null.
  if (v279 && t.deployment_profile) {
    m.push_back({"deployment_profile", serialize_deployment_profile(*t.deployment_profile)});
  }
  return json::Object::from_unsorted(std::move(m));
}

// Numbers and booleans do not count as empty, so 0 and false survive pruning.
bool is_empty(const json::Value& v) {
  if (v.is_null()) return true;
  if (const auto* s = v.if_string()) return s->empty();
  if (const auto* a = v.if_array()) return a->empty();
  if (const auto* o = v.if_object()) return o->empty();
  return false;
}

// URL-safe Base64 without padding: padding present is refused; otherwise pad and decode strictly.
Result<crypto::Bytes, crypto::DecodeError> decode_url_unpadded(std::string_view text) {
  if (text.find('=') != std::string_view::npos) {
    return fail(crypto::DecodeError{fmt::fill("Invalid padding: padding not allowed, offset {}.", text.find('='))});
  }
  // A lone character after the full groups of four carries 6 bits, less than one byte, so no
  // padding can complete it.
  if (text.size() % 4 == 1) return fail(crypto::DecodeError{fmt::fill("Invalid input length: {}", text.size())});
  std::string padded(text);
  padded.append((4 - padded.size() % 4) % 4, '=');
  return crypto::base64_decode(padded, crypto::Base64Alphabet::UrlSafe);
}

}  // namespace

json::Value canonical_trace_value_2_7_0(const CompleteTrace& t) { return nine_fields(t, false); }
json::Value canonical_trace_value_2_7_9(const CompleteTrace& t) { return nine_fields(t, true); }

json::Value canonical_trace_value_legacy(const CompleteTrace& t) {
  json::Array components;
  components.reserve(t.components.size());
  for (const auto& c : t.components) {
    json::Value v = serialize_trace_component(c);
    // Pruning is applied to the component and not to the array around it, so a component left with
    // nothing still keeps its place in the list.
    prune_empty_values(v);
    components.push_back(std::move(v));
  }
  return json::Object::from_unsorted({
      {"components", std::move(components)},
      {"trace_level", trace_level_str(t.trace_level)},
  });
}

// Children are pruned before they are tested, so emptiness travels upward: {"a":{"b":null},"n":0}
// becomes {"n":0}. The value passed in is itself kept, even when nothing is left inside it.
void prune_empty_values(json::Value& v) {
  if (auto* a = v.if_array()) {
    for (auto& e : *a) prune_empty_values(e);
    std::erase_if(*a, is_empty);
  } else if (auto* o = v.if_object()) {
    // Keys are collected first and erased after the loop, because erasing a member while iterating
    // would disturb the iteration.
    std::vector<std::string> gone;
    for (auto& m : *o) {
      prune_empty_values(m.value);
      if (is_empty(m.value)) gone.push_back(m.key);
    }
    for (const auto& k : gone) o->erase(k);
  }
}

std::optional<json::Value> canonical_trace_value_for_version(const CompleteTrace& t) {
  const std::string& v = t.trace_schema_version;
  if (v == "2.7.legacy") return canonical_trace_value_legacy(t);
  if (v == "2.7.0") return canonical_trace_value_2_7_0(t);
  if (v == "2.7.9" || v == "3.0.0") return canonical_trace_value_2_7_9(t);
  return std::nullopt;
}

Result<void, TraceVerifyError> verify_trace_signature(const CompleteTrace& t, const crypto::Ed25519PublicKey& key) {
  // A later decoder runs when the one before it has failed, and the error reported is that of the
  // last attempt.
  auto sig = crypto::base64_decode(t.signature, crypto::Base64Alphabet::Standard);
  if (!sig) sig = decode_url_unpadded(t.signature);
  if (!sig) sig = crypto::base64_decode(t.signature, crypto::Base64Alphabet::UrlSafe);
  if (!sig) return fail(TraceVerifyError::invalid_signature(sig.error().message));
  if (sig->size() != crypto::kEd25519SignatureBytes) {
    return fail(TraceVerifyError::invalid_signature(
        fmt::fill("expected {}-byte signature, got {}", crypto::kEd25519SignatureBytes, sig->size())));
  }
  auto value = canonical_trace_value_for_version(t);
  if (!value) return fail(TraceVerifyError::unsupported_schema_version(t.trace_schema_version));
  log::info("federation_canonical_match", "federation_canonical_match_total",
            {{"wire", t.trace_schema_version}, {"trace_id", t.trace_id}});
  const std::string bytes = canonical_bytes(*value);
  auto ok = crypto::verify_ed25519_strict(key, crypto::as_bytes(bytes), *sig);
  if (!ok || !*ok) return fail(TraceVerifyError::signature_mismatch());
  return {};
}

// Computes the 2.7.0 and the legacy forms whatever trace_schema_version says, and gives the exact
// bytes next to their SHA-256 so that a differing hash can be traced to the differing bytes.
TraceContentHashes trace_content_hashes(const CompleteTrace& t) {
  TraceContentHashes h;
  h.bytes_2_7_0 = canonical_bytes(canonical_trace_value_2_7_0(t));
  h.sha256_2_7_0 = crypto::sha256_hex(crypto::as_bytes(h.bytes_2_7_0));
  h.bytes_legacy = canonical_bytes(canonical_trace_value_legacy(t));
  h.sha256_legacy = crypto::sha256_hex(crypto::as_bytes(h.bytes_legacy));
  return h;
}

}  // namespace quarn::verify
