// The members of delivery::Store<Dialect> (store.hpp), written once over the dialect's
// DeliverySql<Dialect> (`D` below): each makes its checks, then runs its statement. Included by
// the dialect files alone, each of which defines its DeliverySql and then instantiates the Store.
// A DeliverySql has:
//   Session, Row                   the dialect's session of NodeStoreError and its row
//   open(backend, op)              the session of the listing and the count
//   open_for_put(backend)          the put's session, whose mapper words a missing announcement
//   kSqlInsert, kSqlList, kSqlCount   the statements; kOp... the step names of their failures
//   announcement(id, id_text)      the announcement id as the statements bind it
//   time(t)                        the received instant as the INSERT binds it
//   read_row(row, id_text, view)   a listed row into `view` (views into the row), every column checked
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quarn/crypto/encoding.hpp"
#include "quarnnode/delivery/attestation.hpp"
#include "quarnnode/delivery/store.hpp"
#include "quarnnode/signed_record.hpp"
#include "store/common/session.hpp"
#include "store/common/time.hpp"
#include "json/word_scan.hpp"
#include "json/write_to.hpp"
#include "json/writer.hpp"
#include "util/fmt.hpp"
#include "util/shadow.hpp"
#include "util/uuid.hpp"

namespace quarn::quarnnode::delivery {

// A dialect's statements, binders and row reader; specialised in its dialect file.
template <class Dialect>
struct DeliverySql;

inline constexpr std::string_view kPutOp = "put_delivery_attestation";
inline constexpr std::string_view kListOp = "list_delivery_attestations";
inline constexpr std::string_view kCountOp = "count_delivery_attestations";

// A listed row as read back, before it is checked to be a record: views into the statement's
// current row, valid only while the row is.
struct StoredDeliveryView {
  std::string_view announcement_id;
  crypto::ByteView hash;
  std::string_view peer_key_id;
  std::string_view peer_pubkey_ed25519_base64;
  std::variant<std::string_view, json::Timestamp> received_at;  // SQLite's text, or PostgreSQL's instant
  std::string_view transport_id;
  crypto::ByteView signature_classical;
  std::optional<crypto::ByteView> signature_pqc;
};

namespace bodies {

// `bytes` in standard Base64, written over `out` (its room kept from row to row).
inline void assign_base64(std::string& out, crypto::ByteView bytes) {
  out.resize(crypto::base64_length(bytes.size()));
  crypto::put_base64(out.data(), bytes);
}

// The record a listed row holds, read into `a` (whose strings keep their room from row to row).
// The checks run in one order on both backends: the hash's length, the transport's word, then
// (SQLite's text) the instant.
inline Result<void, NodeStoreError> read_record(const StoredDeliveryView& row, DeliveryAttestation& a) {
  if (row.hash.size() != 32) return fail(NodeStoreError::backend("stored canonical_hash not 32 bytes"));
  const auto transport = parse_delivery_transport(row.transport_id);
  if (!transport) return fail(NodeStoreError::backend(fmt::concat("unknown transport_id from DB: ", row.transport_id)));
  if (const auto* text = std::get_if<std::string_view>(&row.received_at)) {
    auto parsed = parse_db_datetime(*text);
    if (!parsed) return fail(NodeStoreError::backend(std::move(parsed.error())));
    a.received_at = json::Timestamp::from_sys_micros(*parsed);
  } else {
    a.received_at = std::get<json::Timestamp>(row.received_at);
  }
  a.announcement_id.assign(row.announcement_id);
  assign_base64(a.announcement_canonical_hash_base64, row.hash);
  a.peer_key_id.assign(row.peer_key_id);
  a.peer_pubkey_ed25519_base64.assign(row.peer_pubkey_ed25519_base64);
  a.transport_id = *transport;
  assign_base64(a.signature_classical_base64, row.signature_classical);
  if (row.signature_pqc) {
    if (!a.signature_pqc_base64) a.signature_pqc_base64.emplace();
    assign_base64(*a.signature_pqc_base64, *row.signature_pqc);
  } else {
    a.signature_pqc_base64.reset();
  }
  return {};
}

// A literal's bytes stored at `p`; answers the end.
template <std::size_t N>
inline char* put_literal(char* p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

// The `n` bytes at `from` stored at `p` (short texts: the instant, the transport word), inline as
// two overlapping moves; answers the end.
[[gnu::always_inline]] inline char* put_short(char* p, const char* from, std::size_t n) {
  if (n >= 16) {
    if (n > 32) {
      std::memcpy(p, from, n);
      return p + n;
    }
    std::memcpy(p, from, 16);
    std::memcpy(p + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(p, from, 8);
    std::memcpy(p + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(p, from, 4);
    std::memcpy(p + n - 4, from + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) p[i] = from[i];
  }
  return p + n;
}

// Bytes as quoted Base64 stored at `p`; answers the end.
inline char* put_quoted_base64(char* p, crypto::ByteView value) {
  *p++ = '"';
  p = crypto::put_base64(p, value);
  *p++ = '"';
  return p;
}

// The member heads of an element, in declared order.
constexpr char kIdHead[] = "{\"announcement_id\":";
constexpr char kHashHead[] = ",\"announcement_canonical_hash_base64\":";
constexpr char kPeerHead[] = ",\"peer_key_id\":";
constexpr char kPubkeyHead[] = ",\"peer_pubkey_ed25519_base64\":";
constexpr char kAtHead[] = ",\"received_at\":\"";
constexpr char kTransportHead[] = ",\"transport_id\":\"";
constexpr char kClassicalHead[] = ",\"signature_classical_base64\":";
constexpr char kPqcHead[] = ",\"signature_pqc_base64\":";

// The row writer of the listing: its text written element by element straight from the rows'
// views into the string that is handed over at the end (so the finished list is not copied), each
// element as json::encode writes the row's record (read_record).
class ListingWriter {
 public:
  ListingWriter() {
    // Room for a few typical rows; a long list grows it fourfold.
    out_.reserve(4096);
    out_.push_back('[');
  }

  // Appends a stored row as its record's JSON object (members in declared order, the
  // post-quantum signature only when present), written straight from the row into room made once
  // for the whole element. The checks run in one order on both backends: the hash's length, the
  // transport's word, then (SQLite's text) the instant.
  Result<void, NodeStoreError> append(const StoredDeliveryView& row) {
    if (row.hash.size() != 32) return fail(NodeStoreError::backend("stored canonical_hash not 32 bytes"));
    if (!parse_delivery_transport(row.transport_id)) {
      return fail(NodeStoreError::backend(fmt::concat("unknown transport_id from DB: ", row.transport_id)));
    }
    // The instant's text without its final "Z": the form the put writes is copied as it stands,
    // any other text is read in full.
    std::string_view at;
    std::size_t kept = 0;
    if (const auto* text = std::get_if<std::string_view>(&row.received_at); text && (kept = kept_prefix(*text)) != 0) {
      at = text->substr(0, kept);
    } else {
      json::Timestamp instant;
      if (text) {
        auto parsed = parse_db_datetime(*text);
        if (!parsed) return fail(NodeStoreError::backend(std::move(parsed.error())));
        instant = json::Timestamp::from_sys_micros(*parsed);
      } else {
        instant = std::get<json::Timestamp>(row.received_at);
      }
      // Rows of one instant come together (the listing's order): its text is written once.
      if (!scratch_instant_ || *scratch_instant_ != instant) {
        scratch_.clear();
        json::append_rfc3339(scratch_, instant);
        scratch_instant_ = instant;
      }
      at = std::string_view(scratch_).substr(0, scratch_.size() - 1);
    }
    const std::string_view head = head_of(row.announcement_id, row.hash);
    // A stored transport word is its wire text, which holds nothing to escape.
    const std::string_view transport = row.transport_id;
    const std::size_t pqc_room =
        row.signature_pqc ? sizeof kPqcHead + crypto::base64_length(row.signature_pqc->size()) + 2 : 0;
    const std::size_t room = 1 + head.size() + sizeof kPeerHead + json::max_written_string(row.peer_key_id.size()) +
                             sizeof kPubkeyHead + json::max_written_string(row.peer_pubkey_ed25519_base64.size()) +
                             sizeof kAtHead + at.size() + 2 + sizeof kTransportHead + transport.size() + 1 +
                             sizeof kClassicalHead + crypto::base64_length(row.signature_classical.size()) + 2 +
                             pqc_room + 1;
    const std::size_t used = out_.size();
    last_at_ = used > 1 ? used + 1 : used;
    // A long list grows its room fourfold: a third of the text's size copied in all, where
    // doubling copies about as much as the text.
    if (out_.capacity() - used < room) out_.reserve(std::max(used + room, 4 * out_.capacity()));
    out_.resize_and_overwrite(used + room, [&](char* base, std::size_t) {
      char* p = base + used;
      if (used > 1) *p++ = ',';
      std::memcpy(p, head.data(), head.size());
      p = json::write_short_string_to(put_literal(p + head.size(), kPeerHead), row.peer_key_id);
      p = json::write_short_string_to(put_literal(p, kPubkeyHead), row.peer_pubkey_ed25519_base64);
      p = put_short(put_literal(p, kAtHead), at.data(), at.size());
      p = put_literal(p, "Z\"");
      p = put_short(put_literal(p, kTransportHead), transport.data(), transport.size());
      *p++ = '"';
      p = put_quoted_base64(put_literal(p, kClassicalHead), row.signature_classical);
      if (row.signature_pqc) p = put_quoted_base64(put_literal(p, kPqcHead), *row.signature_pqc);
      *p++ = '}';
      return static_cast<std::size_t>(p - base);
    });
    return {};
  }

  // The element append() wrote last.
  std::string_view last() const { return std::string_view(out_).substr(last_at_); }

  // The finished array.
  std::string finish() && {
    out_.push_back(']');
    return std::move(out_);
  }

 private:
  // For a text in SQLite's time form (is_sqlite_time_form), the length of the part of it that is
  // listed (sqlite_time_form_rfc3339_z_prefix); 0 for any other text. Rows of one instant come
  // together (the listing's order), so the last text in the form is kept with its answer.
  std::size_t kept_prefix(std::string_view text) {
    const std::string_view last(last_time_.data(), last_time_.size());
    if (last_prefix_ != 0 && json::word_scan::same_bytes(text, last)) return last_prefix_;
    if (!is_sqlite_time_form(text)) return 0;
    std::memcpy(last_time_.data(), text.data(), last_time_.size());
    last_prefix_ = sqlite_time_form_rfc3339_z_prefix(text);
    return last_prefix_;
  }

  // `{"announcement_id":…,"announcement_canonical_hash_base64":"…"` for `id` and `hash` (32
  // bytes). The attestations of one announcement name its id and, as a rule, the same canonical
  // hash, so the head is written once and kept with the id and hash it was written for.
  std::string_view head_of(std::string_view id, crypto::ByteView hash) {
    if (head_.empty() || !json::word_scan::same_bytes(id, head_id_) ||
        std::memcmp(hash.data(), head_hash_.data(), head_hash_.size()) != 0) {
      head_id_.assign(id);
      std::memcpy(head_hash_.data(), hash.data(), head_hash_.size());
      head_.resize(sizeof kIdHead + json::max_written_string(id.size()) + sizeof kHashHead +
                   crypto::base64_length(head_hash_.size()) + 2);
      char* p = json::write_string_to(put_literal(head_.data(), kIdHead), id);
      p = put_quoted_base64(put_literal(p, kHashHead), hash);
      head_.resize(static_cast<std::size_t>(p - head_.data()));
    }
    return head_;
  }

  std::string out_;
  std::size_t last_at_ = 0;  // where the element append() wrote last begins
  std::string scratch_;  // an instant's text in another form
  std::optional<json::Timestamp> scratch_instant_;  // the instant scratch_ holds the text of
  std::array<char, kSqliteTimeFormSize> last_time_{};  // the last text in SQLite's time form
  std::size_t last_prefix_ = 0;  // kept_prefix of last_time_; 0 before the first
  std::string head_;
  std::string head_id_;
  std::array<std::uint8_t, 32> head_hash_{};
};

// One listed row appended to the listing: written by the row writer, not by reading the row's
// record (read_record) and writing it with the record writer, which is 1.7x as slow on SQLite
// (bench_node_attestations "delivery listing of 10^4 rows": the row writer at 0.68x the raw SELECT
// and 1.16x its JSON bound, the record writer at 0.39x and 0.67x; on PostgreSQL 0.76x against
// 0.64x). This is the one place the row writer is chosen; with the shadow checks on, every row is
// also read and written by the general path, and the two texts (or failures) must be the same.
// `record` is the general path's room, kept from row to row.
inline Result<void, NodeStoreError> append_listed(ListingWriter& writer, const StoredDeliveryView& row,
                                                  DeliveryAttestation& record) {
  auto written = writer.append(row);
  if (shadow::kEnabled) {
    std::string general;
    if (auto read = read_record(row, record); read) {
      json::encode_into(general, record);
    } else {
      general = "failure: " + read.error().display();
    }
    const std::string fast = written ? std::string(writer.last()) : "failure: " + written.error().display();
    shadow::expect_same("list_delivery_attestations row writer", fast, general);
  }
  return written;
}

}  // namespace bodies

template <class Dialect>
Result<void, NodeStoreError> Store<Dialect>::put(const DeliveryAttestation& a, const verify::KeyLookup& keys) {
  using D = DeliverySql<Dialect>;
  if (auto ok = refuse_key_text("peer_key_id", a.peer_key_id); !ok) return fail(std::move(ok.error()));
  auto hash = decode_announcement_hash(a.announcement_canonical_hash_base64);
  if (!hash) return fail(std::move(hash.error()));
  auto classical = decode_classical_signature(a.signature_classical_base64);
  if (!classical) return fail(std::move(classical.error()));
  std::optional<crypto::Bytes> pqc;
  if (a.signature_pqc_base64) {
    // Its length is left to verification, which wants the ML-DSA-65 size.
    auto decoded = crypto::base64_decode(*a.signature_pqc_base64);
    if (!decoded) {
      return fail(NodeStoreError::invalid_argument(fmt::concat("signature_pqc_base64: ", decoded.error().message)));
    }
    pqc = std::move(*decoded);
  }
  auto id = parse_node_id(a.announcement_id);
  if (!id) return fail(std::move(id.error()));
  const std::string id_text = util::uuid_text(*id);
  // PostgreSQL text cannot hold U+0000: refused on both backends before any storage work.
  if (auto ok = refuse_nul("peer_key_id", a.peer_key_id); !ok) return fail(std::move(ok.error()));
  if (auto ok = refuse_nul("peer_pubkey_ed25519_base64", a.peer_pubkey_ed25519_base64); !ok) {
    return fail(std::move(ok.error()));
  }

  auto message = signed_bytes(a);
  if (!message) return fail(std::move(message.error()));
  std::optional<std::string_view> pqc_text;
  if (a.signature_pqc_base64) pqc_text = *a.signature_pqc_base64;
  auto verified = verify::verify_hybrid_via_directory(keys, crypto::as_bytes(*message), a.peer_key_id,
                                                      a.signature_classical_base64, pqc_text,
                                                      verify::PolicyEd25519Fallback{}, std::nullopt,
                                                      store::now_utc_precise());
  if (!verified) {
    return fail(NodeStoreError::signature(fmt::concat("delivery_attestation verify: ", verified.error().display())));
  }

  const json::Timestamp received_at = a.received_at.truncated_to_micros();
  const std::string row_hash_text = row_hash(a);
  std::optional<std::span<const std::uint8_t>> pqc_bytes;
  if (pqc) pqc_bytes = std::span<const std::uint8_t>(*pqc);
  const auto at = D::time(received_at);
  auto s = D::open_for_put(b);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(kPutOp), D::kSqlInsert, D::announcement(*id, id_text),
                   std::span<const std::uint8_t>(*hash), std::string_view(a.peer_key_id),
                   std::string_view(a.peer_pubkey_ed25519_base64), at, json::wire_name(a.transport_id),
                   std::span<const std::uint8_t>(*classical), pqc_bytes, std::string_view(row_hash_text));
  if (!n) return fail(std::move(n.error()));
  return {};
}

// Each row is written while it is read.
template <class Dialect>
Result<std::string, NodeStoreError> Store<Dialect>::list(std::string_view announcement_id) {
  using D = DeliverySql<Dialect>;
  // Any spelling reads (parse_uuid reads the one the stores keep at once); the rows are looked up
  // by the kept spelling.
  auto parsed = parse_node_id(announcement_id);
  if (!parsed) return fail(std::move(parsed.error()));
  const util::Uuid16 id = *parsed;
  const std::string id_text = util::uuid_text(id);
  bodies::ListingWriter writer;
  auto s = D::open(b, kListOp);
  if (!s) return fail(std::move(s.error()));
  StoredDeliveryView view;
  DeliveryAttestation record;
  auto scanned = s->each(
      D::kOpListRows, D::kSqlList,
      [&](auto& r) -> Result<void, NodeStoreError> {
        if (auto read = D::read_row(r, id_text, view); !read) return fail(s->failure(D::kOpListRow, read.error()));
        return bodies::append_listed(writer, view, record);
      },
      D::announcement(id, id_text));
  // One bad row fails the whole list: the text written so far is dropped.
  if (!scanned) return fail(std::move(scanned.error()));
  return std::move(writer).finish();
}

template <class Dialect>
Result<std::uint64_t, NodeStoreError> Store<Dialect>::count(std::string_view announcement_id) {
  using D = DeliverySql<Dialect>;
  auto id = parse_node_id(announcement_id);
  if (!id) return fail(std::move(id.error()));
  const std::string id_text = util::uuid_text(*id);
  auto s = D::open(b, kCountOp);
  if (!s) return fail(std::move(s.error()));
  auto n = s->required(
      store::same_steps(kCountOp), D::kSqlCount, [](auto& r) { return r.i64(0); }, D::announcement(*id, id_text));
  if (!n) return fail(std::move(n.error()));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
}

}  // namespace quarn::quarnnode::delivery
