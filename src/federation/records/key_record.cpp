/*
 * Reads signed key records from JSON text, writes key records as compact JSON and computes their
 * row hash. One private helper lists the record's own times, and the reader, the hash and the
 * public cutter all go through it, so they agree on precision. Attestation evidence takes a
 * separate path, from an already parsed JSON value.
 */
#include "federation/records/key_record.hpp"

#include "federation/records/value_reader.hpp"

namespace quarn::federation {
namespace {

// Must name the same four times as the any_sub_micros call in key_record_row_hash. Times inside
// registration_envelope stay as they came.
void truncate_times(KeyRecord& r) {
  truncate_time(r.valid_from);
  truncate_time(r.valid_until);
  truncate_time(r.scrub_timestamp);
  truncate_time(r.pqc_completed_at);
}

}  // namespace

ReadResult<SignedKeyRecord> signed_key_record_from_json(std::string_view text) {
  auto signed_record = json::decode<SignedKeyRecord>(text);
  if (signed_record) truncate_times(signed_record->record);
  return signed_record;
}

void write_key_record(std::string& out, const KeyRecord& record) { json::encode_into(out, record); }

std::string key_record_to_json(const KeyRecord& record) { return json::encode(record); }

RowHash key_record_row_hash(const KeyRecord& record) {
  return row_hash_of_record(
      record, any_sub_micros(record.valid_from, record.valid_until, record.scrub_timestamp, record.pqc_completed_at),
      truncate_times);
}

ReadResult<AttestationEvidence> attestation_evidence_from_value(json::Value value) {
  static constexpr vr::FieldSpec kFields[] = {{"platform_attestation", false}, {"nonce_captured_at", false}};
  AttestationEvidence out;
  vr::Failure f = vr::read_struct(value, "AttestationEvidence", kFields, vr::Seq::AllFields,
                                  [&](std::size_t i, json::Value& v) -> vr::Failure {
                                    // The index follows kFields, where nonce_captured_at is
                                    // second; reordering that table without changing this test
                                    // would send each value to the wrong reader.
                                    if (i == 1) return vr::read_timestamp(v, out.nonce_captured_at);
                                    auto p = platform_attestation_from_value(std::move(v));
                                    if (!p) return std::move(p.error());
                                    out.platform_attestation = std::move(*p);
                                    return std::nullopt;
                                  });
  if (f) return quarn::fail(std::move(*f));
  return out;
}

void cut_times_to_micros(KeyRecord& record) { truncate_times(record); }

}  // namespace quarn::federation
