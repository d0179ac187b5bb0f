/*
 * Turns a submitted location proof into the row to insert, or refuses it. The cell is checked
 * first, then the subject's key id, then the times are cut, and the hash comes last because it
 * covers the values the earlier steps leave behind. The hash step can be called by itself, but it
 * checks and cuts nothing, so a caller that skips the preparation hashes the proof as given.
 */
#include "federation/directory/location_proof/location_proof.hpp"

#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/location/h3_cell.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "store/common/key_text.hpp"

namespace quarn::federation {
namespace {

// The highest resolution number admitted. H3 cells get smaller as the number rises, so 0 to 7 pass
// and 8 to 15 are refused as too precise.
constexpr std::uint8_t kCoarsestAdmitted = 7;

FederationError bad(std::string text) { return FederationError::invalid_argument(std::move(text)); }

std::optional<std::uint64_t> parse_hex(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    // The shift below would push the top four bits out. Sixteen digits fit, but once v is
    // 0x1000000000000000 one more digit is refused instead of wrapping to a wrong cell.
    if (v >> 60) return std::nullopt;  // a fifth nibble over 64 bits
    // For "a3", v is 10 after the first digit and 10 * 16 + 3 = 163 after the second.
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

std::string z_time(Timestamp t) { return json::format_rfc3339(t); }

}  // namespace

DirResult<void> validate_location_cell_id(std::string_view cell_id, std::uint8_t cell_resolution) {
  std::string text(cell_id);
  bool upper = false;
  for (char c : cell_id) upper = upper || (c >= 'A' && c <= 'Z');
  // Capitals are refused here, ahead of the parser, so that they get a message about case and not
  // the general "not hex" one.
  if (cell_id.empty() || upper) return fail(bad("location_proof cell_id must be lowercase hex (got " + text + ")"));
  auto h = parse_hex(cell_id);
  if (!h) return fail(bad("location_proof cell_id is not hex: " + text));
  if (!is_valid_h3_cell(*h)) return fail(bad("location_proof cell_id is not a valid H3 cell: " + text));
  // An H3 index keeps its resolution in bits 52 to 55. In 872830828ffffff the leading 8 fills bits
  // 56 to 59 and the 7 after it is the resolution.
  unsigned r = static_cast<unsigned>((*h >> 52) & 0xf);
  if (cell_resolution != r) {
    return fail(bad("location_proof cell_resolution " + std::to_string(cell_resolution) +
                    " disagrees with cell_id's encoded resolution " + std::to_string(r)));
  }
  if (cell_resolution > kCoarsestAdmitted) {
    // The literal is broken after \xA7 because a hex escape takes in the hex digits that follow
    // it; joined up, the 0 of "0.8.1" would become part of the escape.
    return fail(bad("location_proof resolution " + std::to_string(cell_resolution) +
                    " exceeds the \xC2\xA7" "0.8.1 rough-only bound (" + std::to_string(kCoarsestAdmitted) +
                    ") \xE2\x80\x94 over-precise location is refused"));
  }
  return {};
}

DirResult<std::string> location_proof_row_hash(const LocationProof& p) {
  std::vector<json::Member> members;
  members.emplace_back("subject_key_id", json::Value(p.subject_key_id));
  members.emplace_back("cell_id", json::Value(p.cell_id));
  members.emplace_back("cell_resolution", json::Value(static_cast<std::uint64_t>(p.cell_resolution)));
  members.emplace_back("asserted_at", json::Value(z_time(p.asserted_at)));
  // An unset optional time adds no member at all, not a null, so the hashed text differs between
  // an absent value and a present one.
  if (p.valid_until) members.emplace_back("valid_until", json::Value(z_time(*p.valid_until)));
  if (p.attestation_evidence) {
    json::Array bytes;
    // Evidence is hashed as an array of numbers: the bytes 0x01 0xff become [1,255].
    for (auto b : *p.attestation_evidence) bytes.emplace_back(static_cast<std::uint64_t>(b));
    members.emplace_back("attestation_evidence", json::Value(std::move(bytes)));
  }
  if (p.withdrawn_at) members.emplace_back("withdrawn_at", json::Value(z_time(*p.withdrawn_at)));
  members.emplace_back("dizoziz_row_hash", json::Value(p.dizoziz_row_hash));
  auto hash = row_hash_of_written(json::to_text(json::Value(json::Object::from_unsorted(std::move(members)))));
  if (!hash) return fail(FederationError::backend("serialize for hash: " + hash.error().display()));
  return std::move(*hash);
}

DirResult<LocationProof> prepare_location_proof(LocationProof p) {
  if (auto ok = validate_location_cell_id(p.cell_id, p.cell_resolution); !ok) return fail(std::move(ok.error()));
  // The subject's key id leads the row's key: it holds at most the one limit of key texts, as every
  // key id does. (A valid cell id is at most 15 hex digits.)
  if (auto too_long = store::key_text_too_long("subject_key_id", std::string_view(p.subject_key_id))) {
    return fail(FederationError::invalid_argument(std::move(*too_long)));
  }
  if (auto ok = refuse_nul("subject_key_id", p.subject_key_id); !ok) return fail(std::move(ok.error()));
  // Cut before hashing, since PostgreSQL keeps microseconds: a time ending in .123456789 is hashed
  // as .123456, and the stored row can still be matched to its hash.
  p.asserted_at = p.asserted_at.truncated_to_micros();
  if (p.valid_until) p.valid_until = p.valid_until->truncated_to_micros();
  if (p.withdrawn_at) p.withdrawn_at = p.withdrawn_at->truncated_to_micros();
  auto hash = location_proof_row_hash(p);
  if (!hash) return fail(std::move(hash.error()));
  p.dizoziz_row_hash = std::move(*hash);
  return p;
}

}  // namespace quarn::federation
