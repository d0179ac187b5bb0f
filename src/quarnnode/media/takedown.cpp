/*
 * Carries out a takedown notice against each listed holder of the named content and reports the
 * outcome. The notice's digest is decoded and its legal basis classified first, so a malformed
 * digest or an unwritable deadline is refused before any holder is touched. Each holder's matching
 * advertisement is then withdrawn and, for an immediate basis, the holder is evicted through the
 * same withdrawal run. Failed withdrawals and evictions are logged and counted in the report,
 * which has its own JSON writer.
 */
#include "quarnnode/media/takedown.hpp"

#include "federation/directory/directory.hpp"
#include "json/writer.hpp"
#include "replication/store.hpp"
#include "signing/local_signer.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::quarnnode {
namespace {

using errors::NodeStoreError;

constexpr std::string_view kLogTarget = "quarn_dizoziz::quarnnode::takedown_handler";
// 9999-12-31T23:59:59Z: the last second an RFC 3339 text can hold.
constexpr std::int64_t kLastWritableSecond = 253402300799;

// Accepts both letter cases; -1 marks a non-digit, which decode_content_sha256 tests for before it
// does any arithmetic.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes its own leading comma, so it can only follow a member already in the object, and `name`
// goes in unescaped.
void write_count(std::string& out, std::string_view name, std::uint64_t n) {
  out += fmt::concat(",\"", name, "\":", n);
}

}  // namespace

// Parity is tested before length, so 63 characters report an odd number of digits and 62 an
// invalid length.
Result<blobs::Sha256, NodeStoreError> decode_content_sha256(std::string_view text) {
  auto refuse = [&](std::string_view reason) {
    return fail(NodeStoreError::invalid_argument(fmt::concat("content_sha256 hex decode: ", reason, " (got ", text, ")")));
  };
  if (text.size() % 2 != 0) return refuse("Odd number of digits");
  if (text.size() != 64) return refuse("Invalid string length");
  blobs::Sha256 out{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0) {
      return refuse(fmt::concat("Invalid character '", std::string_view(&text[i], 1), "' at position ", i));
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Two digits make one byte, high half first: "a3" gives 10 * 16 + 3 = 163.
    out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
  }
  return out;
}

// Members are written in ascending name order, so a new one belongs at its sorted place.
Result<std::string, std::string> takedown_report_to_json(const TakedownReport& r) {
  std::string out = fmt::concat("{\"age_gate_applied\":", r.age_gate_applied ? "true" : "false");
  write_count(out, "holders_evict_failed", r.holders_evict_failed);
  write_count(out, "holders_evicted", r.holders_evicted);
  write_count(out, "holders_seen", r.holders_seen);
  out += ",\"scheduled_eviction_at\":";
  if (r.scheduled_eviction_at) {
    if (r.scheduled_eviction_at->seconds > kLastWritableSecond) {
      return fail(std::string("scheduled_eviction_at lies past the year 9999"));
    }
    std::string at = json::format_rfc3339(*r.scheduled_eviction_at);
    // The zone is rewritten as a numeric offset: a text ending "00:00:00Z" ends "00:00:00+00:00",
    // the same instant.
    at.pop_back();  // the "Z"
    json::write_string(out, at + "+00:00");
  } else {
    out += "null";
  }
  write_count(out, "withdraws_emitted", r.withdraws_emitted);
  write_count(out, "withdraws_failed", r.withdraws_failed);
  out += '}';
  return out;
}

Result<TakedownReport, NodeStoreError> process_takedown_admission(const TakedownAdmission& in) {
  auto digest = decode_content_sha256(in.notice->content_sha256);
  if (!digest) return fail(std::move(digest.error()));
  const TakedownClassification basis = classify_takedown_basis(in.snapshot, in.notice->legal_basis);
  // The counter-notice deadline is the configured window added to the caller's instant: one that
  // the report could not write is refused here, before any holder is withdrawn or evicted, so the
  // admission never does its work and then fails.
  if (basis.counter_notice_seconds && *basis.counter_notice_seconds > kLastWritableSecond - in.now.seconds) {
    // Subtracting `now` from the limit avoids overflowing a sum: 100 seconds before the limit, a
    // window of 100 passes and 101 is refused.
    return fail(NodeStoreError::invalid_argument(fmt::concat(
        "takedown admission: the counter-notice deadline (now + ", *basis.counter_notice_seconds,
        " s) lies past the year 9999")));
  }
  // Holders are looked up at the clock's current time, while `in.now` dates the withdrawals and
  // the deadline.
  auto holders = engine::with_store<replication::Store>(
      *in.backend, [&](auto& s) { return s.list_holders(*digest, quarn::utc_now()); });
  if (!holders) return fail(NodeStoreError::backend(fmt::concat("list_holders for takedown: ", holders.error().display())));
  const std::string_view basis_name = json::wire_name(in.notice->legal_basis);
  const std::string holds_key = blobs::holds_bytes_dimension(*digest);

  TakedownReport report;
  // Counts every listed holder, including those skipped below, so it can exceed emitted plus
  // failed withdrawals.
  report.holders_seen = holders->size();
  // One run for every withdrawal of the admission, its evictions' included.
  replication::WithdrawalRun withdrawals = replication::WithdrawalRun::dated(*in.directory, *in.local, in.now);
  report.age_gate_applied = basis.age_gated;
  for (const std::string& holder : *holders) {
    auto listed = in.directory->list_attestations_by(holder);
    if (!listed) {
      // Unlike a failed withdrawal or eviction, this ends the call with an error and no report;
      // earlier holders' withdrawals are not undone here.
      return fail(NodeStoreError::backend(
          fmt::concat("list_attestations_by for holder ", holder, " in takedown: ", listed.error().display())));
    }
    // The type names only 32 bits of the digest; the envelope's first evidence ref must name all
    // of it, so a colliding prefix never withdraws another blob's advertisement.
    const federation::Attestation* hold = nullptr;
    for (const federation::Attestation& a : *listed) {
      if (a.attestation_type != holds_key) continue;
      const auto named = replication::held_hash(a.attestation_envelope);
      if (named && *named == *digest) {
        // Points into `listed`, so it is valid only within this iteration.
        hold = &a;
        break;
      }
    }
    // Without an advertisement naming the full digest, the holder is neither withdrawn nor
    // evicted, even for an immediate basis.
    if (!hold) continue;
    if (auto w = withdrawals.withdraw(*hold); w) {
      ++report.withdraws_emitted;
    } else {
      // A failed withdrawal does not stop the eviction below.
      ++report.withdraws_failed;
      log::warn(kLogTarget, "quarn-persist v3.6.0 takedown: withdraws emission failed",
                {log::Field("error", w.error().display()), log::Field("holder", holder), log::Field("basis", basis_name)});
    }
    if (!basis.immediate) continue;
    if (auto ev = replication::evict_actor(*in.backend, *in.directory, withdrawals, holder); ev) {
      ++report.holders_evicted;
    } else {
      ++report.holders_evict_failed;
      log::warn(kLogTarget, "quarn-persist v3.6.0 takedown: evict_actor failed",
                {log::Field("error", ev.error().display()), log::Field("holder", holder), log::Field("basis", basis_name)});
    }
  }
  if (basis.counter_notice_seconds) {
    // Only recorded for the caller; the sum was bounded above. A basis without a counter-notice
    // leaves it empty, written as null.
    report.scheduled_eviction_at = json::Timestamp{in.now.seconds + *basis.counter_notice_seconds, in.now.nanos};
  }
  return report;
}

}  // namespace quarn::quarnnode
