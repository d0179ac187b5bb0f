// The shapes are the records that the methods' texts name (as `Name`), each added with every
// declared type its members name, and the names the texts give to one of them for one use. A name
// that stands for two different shapes is left out, so that a link never leads to the wrong one: two
// declarations of one name that read differently, and the names the texts also give to a shape
// written without a declaration (the corpus's "TaskListPage" is not the task listing's).
#include "ffi/json_shapes.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "aggregates/repository/shapes.hpp"
#include "aggregates/scoring/shapes.hpp"
#include "analytics/drift_shapes.hpp"
#include "analytics/records.hpp"
#include "analytics/shapes.hpp"
#include "audit/shapes.hpp"
#include "corpus/shapes.hpp"
#include "federation/coordination/coordination.hpp"
#include "federation/directory/goals/reading_form.hpp"
#include "federation/directory/key_listing/shapes.hpp"
#include "federation/directory/key_trust/key_trust.hpp"
#include "federation/directory/page_shapes.hpp"
#include "federation/directory/organizations/reading_forms.hpp"
#include "federation/records/key_record.hpp"
#include "federation/records/occurrence.hpp"
#include "federation/records/peer.hpp"
#include "federation/records/peer_shapes.hpp"
#include "federation/records/trust.hpp"
#include "federation/rooting/shapes.hpp"
#include "federation/topology/shapes.hpp"
#include "federation/topology/topology.hpp"
#include "graph/records.hpp"
#include "incidents/incident.hpp"
#include "maintenance/prune.hpp"
#include "json/describe.hpp"
#include "quarnnode/contribution.hpp"
#include "quarnnode/media/config.hpp"
#include "quarnnode/media/listings.hpp"
#include "quarnnode/vote.hpp"
#include "reads/shapes.hpp"
#include "secrets/master_key/decapsulation.hpp"
#include "secrets/master_key/master_key_ref.hpp"
#include "secrets/service/records.hpp"
#include "secrets/service/shapes.hpp"
#include "secrets/storage/shapes.hpp"
#include "service_token_revocation/revocation.hpp"
#include "telemetry/records.hpp"
#include "tickets/ticket.hpp"
#include "wa_cert/wa_cert.hpp"

namespace quarn::ffi {
namespace {

json::ShapeSet described_shapes() {
  json::ShapeSet s;
  s.add<aggregates::repository::RepositoryFilter>();
  s.add<aggregates::repository::shapes::RepositoryStatistics>();
  s.add<aggregates::scoring::ScoringFactorAggregate>();
  s.add<analytics::AuditChainAggregate>();
  s.add<analytics::DivergenceRow>();
  s.add<analytics::HashChainGap>();
  s.add<analytics::OverrideRateRow>();
  s.add<analytics::ScrubAggregate>();
  s.add<analytics::shapes::TemporalDriftRow>();
  s.add<audit::AuditFilter>();
  s.add<audit::shapes::AuditListPage>();
  s.add<audit::shapes::ChainVerification>();
  s.add<corpus::CorpusShape>();
  s.add<corpus::CorpusShapeFilter>();
  s.add<corpus::LlmCallFilter>();
  s.add<corpus::LlmCallListPage>();
  s.add<corpus::shapes::CostAggregate>();
  s.add<federation::AttestationFilter>();
  s.add<federation::AttestationListPage>();
  s.add<federation::FederationKeyFilter>();
  s.add<federation::FederationKeyListPage>();
  s.add<federation::IdentityOccurrence>();
  s.add<federation::KeyRecord>();
  s.add<federation::PeerMetadataRow>();
  s.add<federation::shapes::BlackholeRecord>();
  s.add<federation::RevocationFilter>();
  s.add<federation::RevocationPage>();
  s.add<federation::TrustFilterWire>();
  s.add<federation::TrustGrant>();
  s.add<federation::TrustRow>();
  s.add<federation::coordination::WireBallot>();
  s.add<federation::goal_wire::FilterIn>();
  s.add<federation::goal_wire::GoalIn>();
  s.add<federation::organizations::SignedOrgMembershipIn>();
  s.add<federation::organizations::SignedOrganizationIn>();
  s.add<federation::organizations::SignedPartnerRecordIn>();
  s.add<federation::rooting::ProvenanceChain>();
  s.add<federation::rooting::shapes::RootingVerdict>();
  s.add<federation::topology::FederationDirectoryFilter>();
  s.add<federation::topology::shapes::TrustTopology>();
  s.add<graph::GraphEdge>();
  s.add<graph::GraphNode>();
  s.add<graph::KhopEntry>();
  s.add<graph::NodeListPage>();
  s.add<incidents::IncidentRef>();
  s.add<maintenance::PruneReport>();
  s.add<quarnnode::ContributionEnvelope>();
  s.add<quarnnode::ContributionListPage>();
  s.add<quarnnode::KeyGrantFilter>();
  s.add<quarnnode::MultimediaConfigWire>();
  s.add<quarnnode::RetireKeyGrantsReport>();
  s.add<quarnnode::RoutableContributor>();
  s.add<quarnnode::TakedownFilter>();
  s.add<quarnnode::VoteListPage>();
  s.add<quarnnode::VoteWeight>();
  s.add<reads::TraceDetail>();
  s.add<reads::TraceFilter>();
  s.add<reads::TraceSummary>();
  s.add<reads::shapes::TraceListPage>();
  s.add<secrets::DecapsulationContext>();
  s.add<secrets::DetectedSecret>();
  s.add<secrets::FilterConfig>();
  s.add<secrets::FilterUpdateResult>();
  s.add<secrets::MasterKeyRef>();
  s.add<secrets::RotationResult>();
  s.add<secrets::AccessLogEntry>();
  s.add<secrets::SecretRecallResult>();
  s.add<secrets::SecretReference>();
  s.add<secrets::SecretsListFilter>();
  s.add<secrets::SecretsServiceStats>();
  s.add<service_token_revocation::RevokedServiceToken>();
  s.add<telemetry::MetricSummary>();
  s.add<telemetry::TypedConsolidationOutcome>();
  s.add<tickets::Ticket>();
  s.add<tickets::TicketCursor>();
  s.add<tickets::TicketFilter>();
  s.add<tickets::TicketListPage>();
  s.add<wa_cert::WaCert>();
  return s;
}

const char* kind_name(json::Shape::Kind k) {
  switch (k) {
    case json::Shape::Kind::Object: return "object";
    case json::Shape::Kind::Vocabulary: return "vocabulary";
    case json::Shape::Kind::Tagged: return "tagged";
  }
  return "object";
}

PyObject* str_tuple(const std::vector<std::string>& items) {
  PyRef t(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!t) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(items[i].data(), static_cast<Py_ssize_t>(items[i].size()));
    if (!s) return nullptr;
    PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), s);  // steals s
  }
  return t.release();
}

PyObject* shape_dict(const json::Shape& s, std::string_view same_as) {
  PyRef members(PyTuple_New(static_cast<Py_ssize_t>(s.members.size())));
  if (!members) return nullptr;
  for (std::size_t i = 0; i < s.members.size(); ++i) {
    const auto& m = s.members[i];
    PyObject* entry = Py_BuildValue("(s#s#OO)", m.name.data(), static_cast<Py_ssize_t>(m.name.size()), m.type.data(),
                                    static_cast<Py_ssize_t>(m.type.size()), m.may_be_absent ? Py_True : Py_False,
                                    m.nullable ? Py_True : Py_False);
    if (!entry) return nullptr;
    PyTuple_SetItem(members.get(), static_cast<Py_ssize_t>(i), entry);  // steals entry
  }
  PyRef values(str_tuple(s.values));
  if (!values) return nullptr;
  return Py_BuildValue("{s:s,s:O,s:O,s:O,s:O,s:O,s:s#,s:s#,s:s#,s:s#}", "kind", kind_name(s.kind), "members",
                       members.get(), "array_form", s.array_form ? Py_True : Py_False, "unknown_refused",
                       s.unknown_refused ? Py_True : Py_False, "written_only", s.written_only ? Py_True : Py_False,
                       "values", values.get(), "tagging", s.tagging.data(),
                       static_cast<Py_ssize_t>(s.tagging.size()), "tag", s.tag.data(),
                       static_cast<Py_ssize_t>(s.tag.size()), "content", s.content.data(),
                       static_cast<Py_ssize_t>(s.content.size()), "same_as", same_as.empty() ? "" : same_as.data(),
                       static_cast<Py_ssize_t>(same_as.size()));
}

constexpr std::string_view kNamedElsewhere[] = {"TaskListPage"};

// Names the texts give to a declared shape for one use of it: a page of takedown notices or of
// key grants is a ContributionListPage. Each is published as the shape it names, saying so.
constexpr std::pair<std::string_view, std::string_view> kSameAs[] = {
    {"KeyGrantListPage", "ContributionListPage"},
    {"TakedownListPage", "ContributionListPage"},
};

}  // namespace

PyObject* json_shapes() {
  const json::ShapeSet shapes = described_shapes();
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [name, shape] : shapes.all()) {
    if (shapes.clashes().contains(name) ||
        std::find(std::begin(kNamedElsewhere), std::end(kNamedElsewhere), name) != std::end(kNamedElsewhere)) {
      continue;
    }
    PyRef d(shape_dict(shape, {}));
    if (!d || PyDict_SetItemString(out.get(), name.c_str(), d.get()) < 0) return nullptr;
  }
  for (const auto& [alias, target] : kSameAs) {
    auto shape = shapes.all().find(target);
    if (shape == shapes.all().end() || shapes.clashes().contains(target)) continue;
    PyRef d(shape_dict(shape->second, target));
    if (!d || PyDict_SetItemString(out.get(), std::string(alias).c_str(), d.get()) < 0) return nullptr;
  }
  return out.release();
}

}  // namespace quarn::ffi
