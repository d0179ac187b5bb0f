// Consent as the directory reads it from stored attestations: the state an attester currently
// asserts about a subject, and the sweep that records missed deletion deadlines and consent
// revocations left unpromoted as hard cases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/federation.hpp"
#include "federation/directory/types.hpp"
#include "federation/records/attestation.hpp"
#include "federation/rules/consent_record.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

using errors::FederationError;

// The envelope's "dimension" string, or none.
std::optional<std::string_view> attestation_dimension(const Attestation& attestation);

// Over one listing (newest first): the latest unexpired consent-state attestation of the
// attester; equal times resolve to the one listed last.
ConsentState consent_state_from(std::span<const Attestation> about_subject, std::string_view attester, Timestamp at);

// A window beyond 2^63 - 1 milliseconds stands for one day.
Duration effective_promotion_window(Duration window);

// The SLA days of the latest SLA attestation (equal times: the one listed last), or none.
std::optional<std::uint32_t> latest_deletion_sla(std::span<const Attestation> about_subject);

// Whether a deletion-complete attestation was asserted strictly after `revoked_at`.
bool deletion_completed_after(std::span<const Attestation> about_subject, Timestamp revoked_at);

// The deadline of an n-day SLA from the revocation; none when it lies beyond the years a
// timestamp text can show, which this system treats as a deadline never reached.
std::optional<Timestamp> consent_sla_deadline(Timestamp revoked_at, std::uint32_t days);

// Whether now - asserted_at is strictly longer than the window.
bool elapsed_longer_than(Timestamp asserted_at, Timestamp now, Duration window);

HardCaseEvent consent_sla_breach_event(const Attestation& revocation, std::uint32_t days, Timestamp deadline,
                                       Timestamp now);
HardCaseEvent consent_promotion_overdue_event(const Attestation& revocation, Duration caller_window, Timestamp now);

// Slot 107.
template <class Dir>
Result<ConsentState, FederationError> consent_state_for(Dir& dir, std::string_view subject,
                                                        std::string_view attester, Timestamp at) {
  auto about = dir.list_attestations_for(subject);
  if (!about) return fail(std::move(about.error()));
  return consent_state_from(*about, attester, at);
}

// Slot 109.
template <class Dir>
Result<ConsentSlaReport, FederationError> sweep_consent_sla(Dir& dir, Timestamp now, Duration promotion_window) {
  const Duration window = effective_promotion_window(promotion_window);
  auto revocations = dir.list_consent_revocations(std::nullopt);
  if (!revocations) return fail(std::move(revocations.error()));
  ConsentSlaReport report;
  report.revocations_scanned = revocations->size();
  for (const auto& r : *revocations) {
    auto about = dir.list_attestations_for(r.attested_key_id);
    if (!about) return fail(std::move(about.error()));
    if (!about->empty()) {
      if (auto days = latest_deletion_sla(*about)) {
        auto deadline = consent_sla_deadline(r.asserted_at, *days);
        if (deadline && !deletion_completed_after(*about, r.asserted_at) && now > *deadline) {
          if (auto rec = dir.record_hard_case(consent_sla_breach_event(r, *days, *deadline, now)); !rec)
            return fail(std::move(rec.error()));
          ++report.sla_breaches;
        }
      }
    }
    if (r.tier != "federation" && !r.promoted_at && elapsed_longer_than(r.asserted_at, now, window)) {
      if (auto rec = dir.record_hard_case(consent_promotion_overdue_event(r, promotion_window, now)); !rec)
        return fail(std::move(rec.error()));
      ++report.promotion_overdue;
    }
  }
  return report;
}

}  // namespace quarn::federation::rules
