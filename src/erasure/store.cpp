#include "erasure/store.hpp"

#include <array>

#include "erasure/bodies.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/random.hpp"
#include "util/uuid.hpp"

namespace quarn::erasure {

namespace {

// A version 4 UUID from the system's random source; a source that fails is a fault of the host,
// raised as a panic (the frame turns it into VornQueryError) before anything is written.
std::string new_event_id() {
  util::Uuid16 id{};
  if (auto r = crypto::random_fill(id); !r)
    throw std::runtime_error("could not retrieve random bytes for uuid: " + r.error().display());
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return util::uuid_text(id);
}

}  // namespace

std::string erasure_detail_json(std::string_view agent_id_hash, const TraceErasureSummary& s) {
  std::string out = "{\"agent_id_hash\":";
  json::write_string(out, agent_id_hash);
  out += ",\"detection_events_tombstoned\":" + std::to_string(s.detection_events_tombstoned);
  out += ",\"trace_events\":" + std::to_string(s.trace_events);
  out += ",\"trace_llm_calls\":" + std::to_string(s.trace_llm_calls) + "}";
  return out;
}

Result<TraceDeletionSummary, errors::StoreError> delete_traces_for_agent(const engine::BackendDispatch& backend,
                                                                         std::string_view agent_id_hash,
                                                                         std::string_view signing_key_id,
                                                                         bool include_federation_key) {
  auto done = engine::with_dialect(backend, [&]<class D>(D, auto& b) {
    return bodies::delete_for_key(b, agent_id_hash, signing_key_id, include_federation_key);
  });
  if (!done) return done;
  done->deleted_at = json::now_utc().to_sys_micros();
  return done;
}

Result<TraceErasureSummary, errors::StoreError> delete_traces_for_agent_id_hash(const engine::BackendDispatch& backend,
                                                                               std::string_view agent_id_hash) {
  const UtcTime erased_at = json::now_utc().to_sys_micros();
  const ErasureAudit audit{new_event_id()};
  return engine::with_dialect(
      backend, [&]<class D>(D, auto& b) { return bodies::erase_agent(b, agent_id_hash, erased_at, audit); });
}

}  // namespace quarn::erasure
