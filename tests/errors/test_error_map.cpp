// The mappers from error families onto Python exception records, their WARN events, and the
// SHA-256 argument reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/error_map.hpp"
#include "util/log.hpp"

namespace quarn::ffi {
namespace {

using namespace quarn::errors;

// ---------------------------------------------------------------------------------------------
// Table-store tokens.

struct KindCase {
  // The full token as a kind() call would give it, domain and kind joined by an underscore, for
  // example "tasks_not_found". Some cases hold deliberately malformed text, including the empty
  // string.
  std::string token;
  PyExc cls;
};

// Parameterized over KindCase and holds no state of its own, so a new token needs only a new entry
// in token_cases().
class TableStoreTokens : public ::testing::TestWithParam<KindCase> {};

// Checks that the class depends on the token alone. The message is the same fixed text in every
// case and must come back unchanged as the single argument.
TEST_P(TableStoreTokens, ClassByWholeToken) {
  const auto rec = pyerr_from_kind(GetParam().token, "the message");
  EXPECT_EQ(rec.cls, GetParam().cls) << GetParam().token;
  // ASSERT rather than EXPECT, because the next line indexes args[0] and must not run on an empty
  // vector.
  ASSERT_EQ(rec.args.size(), 1u);
  EXPECT_EQ(rec.args[0], "the message");
}

// Builds 119 cases: 20 domains with five kinds each make 100, and 19 hand-written ones follow. The
// first group covers domains whose common kinds follow the usual classes; the second covers
// partial domains and near misses.
std::vector<KindCase> token_cases() {
  std::vector<KindCase> out;
  const char* full[] = {"tasks",          "thoughts",          "tickets",           "correlations",
                        "incident",       "sequence",          "occurrence",        "scheduled_tasks",
                        "maintenance_locks", "deferral_reports", "creation_ceremonies", "continuity_awareness",
                        "feedback_mappings", "wa_cert",         "service_token_revocation", "secrets",
                        "audit",          "quarngraph",        "quarnnode",         "legacy_migration"};
  // Adding a domain here claims that not_found, conflict and backend are all mapped for it. A
  // domain with only some of them, such as telemetry, belongs in the odd list instead.
  for (const char* d : full) {
    out.push_back({std::string(d) + "_not_found", PyExc::NotFound});
    out.push_back({std::string(d) + "_conflict", PyExc::Conflict});
    out.push_back({std::string(d) + "_backend", PyExc::Transient});
    // Unknown tokens are Permanent as well, so this entry and the next one pass even for a domain
    // the mapper does not know. The three entries above are the ones that prove the domain is
    // mapped.
    out.push_back({std::string(d) + "_invalid_argument", PyExc::Permanent});
    out.push_back({std::string(d) + "_internal", PyExc::Permanent});
  }
  // Matching is on the whole token, not on prefix and suffix. "secrets_rotation_conflict" starts
  // with a mapped domain and ends in a mapped kind, yet is Permanent. A trailing space, a capital
  // letter or an absent domain also drops to Permanent. Telemetry maps not_found and backend but
  // not conflict; maintenance maps backend but neither of the other two.
  const KindCase odd[] = {
      {"telemetry_not_found", PyExc::NotFound},
      {"telemetry_backend", PyExc::Transient},
      {"telemetry_conflict", PyExc::Permanent},
      {"maintenance_backend", PyExc::Transient},
      {"maintenance_not_found", PyExc::Permanent},
      {"maintenance_conflict", PyExc::Permanent},
      {"secrets_rotation_conflict", PyExc::Permanent},
      {"secrets_not_authorized", PyExc::Permanent},
      {"secrets_hw_unavailable", PyExc::Permanent},
      {"telemetry_lock_contention", PyExc::Permanent},
      {"incident_invalid_transition", PyExc::Permanent},
      {"Tasks_not_found", PyExc::Permanent},  // case matters
      {"TASKS_NOT_FOUND", PyExc::Permanent},
      {"_not_found", PyExc::Permanent},
      {"not_found", PyExc::Permanent},
      {"", PyExc::Permanent},
      {"unknown_not_found", PyExc::Permanent},
      {"tasks_not_found ", PyExc::Permanent},
      {"federation_conflict", PyExc::Permanent},
  };
  // The odd cases go last, so their indices start at 100. This suite has no name generator and
  // gtest names its cases by index; number 100 is "telemetry_not_found". Inserting a domain above
  // shifts them by five.
  out.insert(out.end(), std::begin(odd), std::end(odd));
  return out;
}

// gtest calls token_cases() while it registers the tests, before any test body runs. The token
// streamed into the EXPECT is what identifies a failing case, since its name is only a number.
INSTANTIATE_TEST_SUITE_P(All, TableStoreTokens, ::testing::ValuesIn(token_cases()));

// Covers both ways in, the free function and the PyErrMapper trait. The message is the display
// text, which carries the kind in words but not the domain: "not found: ticket t-1" has no
// "tickets" token in it.
TEST(TableStore, DisplayTextIsMessageAndNothingLogged) {
  // The capture has to exist before the first mapping, or the check for no events at the end would
  // prove nothing. Table-store errors differ here from the families further down, which log one
  // WARN event per mapping.
  log::ScopedCapture cap;
  const auto rec = table_store_error_to_pyerr(TableStoreError::not_found(domain::kTickets, "ticket t-1"));
  EXPECT_EQ(rec.cls, PyExc::NotFound);
  EXPECT_EQ(rec.message(), "not found: ticket t-1");
  const auto invalid = PyErrMapper<TableStoreError>::map(TableStoreError::invalid_argument(domain::kTickets, "x"));
  EXPECT_EQ(invalid.cls, PyExc::Permanent);
  EXPECT_EQ(invalid.message(), "invalid argument: x");
  EXPECT_TRUE(cap.events().empty());
}

// A store whose domain has no row of the mapper's table (a new table store) raises by its kind,
// as the common rows do; the token rule alone would make every kind Permanent.
TEST(TableStore, DomainWithoutRowRaisesByKind) {
  // The first five use a domain without a row and get the class of their kind. The last two tell
  // the two rules apart: by kind alone a conflict would be Conflict and a not_found would be
  // NotFound, but telemetry and maintenance have rows, so the token rule gives Permanent.
  const std::pair<TableStoreError, PyExc> cases[] = {
      {TableStoreError::not_found("new_store", "a"), PyExc::NotFound},
      {TableStoreError::conflict("new_store", "a"), PyExc::Conflict},
      {TableStoreError::backend("new_store", "a"), PyExc::Transient},
      {TableStoreError::invalid_argument("new_store", "a"), PyExc::Permanent},
      {TableStoreError::internal("new_store", "a"), PyExc::Permanent},
      // A row still decides for its domain.
      {TableStoreError::conflict(domain::kTelemetry, "a"), PyExc::Permanent},
      {TableStoreError::not_found(domain::kMaintenance, "a"), PyExc::Permanent},
  };
  for (const auto& [e, cls] : cases) {
    const auto rec = table_store_error_to_pyerr(e);
    EXPECT_EQ(rec.cls, cls) << e.kind();
    // Whichever rule chose the class, the message stays the display text.
    EXPECT_EQ(rec.message(), e.display());
  }
}

// Every incident kind: its class by the token rule, its display text as the whole message, no log.
TEST(IncidentError, KindsRaiseTheirClassWithTheDisplayText) {
  using errors::IncidentError;
  // One capture spans the whole loop, so the check after it covers all six kinds together.
  log::ScopedCapture cap;
  const std::pair<IncidentError, std::pair<PyExc, std::string>> cases[] = {
      {IncidentError::invalid_argument("tenant_id required"), {PyExc::Permanent, "invalid argument: tenant_id required"}},
      {IncidentError::invalid_transition("a"), {PyExc::Permanent, "invalid transition: a"}},
      {IncidentError::not_found("incident_id x"), {PyExc::NotFound, "not found: incident_id x"}},
      {IncidentError::backend("pool: closed"), {PyExc::Transient, "backend: pool: closed"}},
      {IncidentError::not_implemented("archive"), {PyExc::Permanent, "not implemented: archive"}},
      {IncidentError::internal("b"), {PyExc::Permanent, "internal: b"}},
  };
  // Runs parallel to cases, entry by entry. The loop steps through it with its own counter and no
  // bounds check, so a new case needs its token added at the same position.
  const std::string_view tokens[] = {"incident_invalid_argument", "incident_invalid_transition", "incident_not_found",
                                     "incident_backend", "incident_not_implemented", "incident_internal"};
  std::size_t i = 0;
  for (const auto& [error, expect] : cases) {
    // The increment inside the macro is sound because gtest evaluates each argument exactly once.
    EXPECT_EQ(error.kind(), tokens[i++]);
    // The explicit copy gives map() a temporary of its own; the array is const and its elements
    // cannot be moved from.
    const auto rec = PyErrMapper<IncidentError>::map(IncidentError(error));
    EXPECT_EQ(rec.cls, expect.first) << expect.second;
    EXPECT_EQ(rec.message(), expect.second);
  }
  EXPECT_TRUE(cap.events().empty());
}

// ---------------------------------------------------------------------------------------------
// Family mappers: class, message and the one WARN event.

struct MapCase {
  // Turned into the gtest name, with every character that is not a letter or digit replaced by an
  // underscore. Two labels must still differ after that, since gtest refuses duplicate names
  // within a suite.
  std::string label;
  PyErrRecord rec;            // what the mapper returned
  // Held by value, because the capture that collected the events is gone by the time the test body
  // looks at them.
  std::vector<log::Event> events;  // what it logged
  PyExc cls;
  std::string message;
  // The event's fixed text, shared by a whole family, such as "audit error". The particular
  // failure is told by the error and kind fields, not by this text.
  std::string log_message;
  // Filled by map_case() from the error's own display(), so it ties the log to display() but does
  // not pin the wording. The literal wording is checked by separate tests below.
  std::string log_error;      // expected `error` field
  std::string log_kind;       // expected `kind` field; empty: the event has no kind field
};

// Runs the mapper at once and stores its result beside the expectations, so errors of different
// types fit into one parameter type. The mapping therefore happens while gtest builds the
// parameter list, not in the test body, and the body only compares stored values.
template <class E>
MapCase map_case(std::string label, E e, PyExc cls, std::string message, std::string log_message,
                 std::string log_kind) {
  // Must be taken before the mapping, because the error is moved into the mapper and may not be
  // read afterwards.
  const std::string display = e.display();
  // Opened per call and just before the mapping, so the stored events belong to this one error. A
  // capture shared between cases would break the check for exactly one event.
  log::ScopedCapture cap;
  auto rec = PyErrMapper<E>::map(std::move(e));
  return MapCase{std::move(label), std::move(rec), cap.events(), cls, std::move(message),
                 std::move(log_message), display, std::move(log_kind)};
}

// Lists the errors family by family. Variants that wrap an audit error are left to their own tests
// below, because they log two events and the shared test body demands exactly one.
std::vector<MapCase> map_cases() {
  std::vector<MapCase> out;
  // Blobs: RuntimeError only for the backend kind; the message is the token.
  const std::vector<BlobError> blobs = {
      BlobError::hash_mismatch("aa", "bb"), BlobError::inline_size_exceeded(2, 1),
      BlobError::invalid_argument("x"),     BlobError::attestation_emission_failed("x"),
      BlobError::trust_below_threshold("k", 0.1, 0.5), BlobError::hash_matched_known_bad("d", 0.9, 0.5),
      BlobError::range_not_satisfiable(9, 1), BlobError::range_spans_external_chunk("cc"),
      BlobError::not_granted("k", "ee"),     BlobError::not_held("dd"),
      BlobError::disk_pressure_proxy_refused("critical", "accept"), BlobError::backend("disk gone"),
  };
  // Passing b copies it into map_case(), so the list element stays intact while the mapper
  // consumes the copy.
  for (const auto& b : blobs) {
    const bool backend = b.variant() == BlobErrorKind::Backend;
    // The expected message and kind are read from kind() itself. This proves that the mapper
    // passes the token through, but a renamed token would still pass here; tests with literal
    // tokens catch that.
    const std::string token(b.kind());
    out.push_back(map_case("blob " + token, b, backend ? PyExc::RuntimeError : PyExc::ValueError, token,
                           "blob storage error", token));
  }
  // Outbound queue: RuntimeError only for the backend kind; the message is the token.
  for (const auto& o : {OutboundError::invalid_argument("x"), OutboundError::not_found("q"),
                        OutboundError::invalid_transition("queue_id q not in 'sending'"),
                        OutboundError::backend("pool: closed")}) {
    // As with blobs, the class hangs on the variant alone. A missing queue entry or a refused
    // state change is a ValueError; a closed pool is a RuntimeError.
    const bool backend = o.variant() == OutboundErrorKind::Backend;
    const std::string token(o.kind());
    out.push_back(map_case("outbound " + token, o, backend ? PyExc::RuntimeError : PyExc::ValueError, token,
                           "outbound error", token));
  }
  // Scoped reads.
  out.push_back(map_case("read invalid", ReadError::invalid_argument("x"), PyExc::ValueError, "read_invalid_argument",
                         "read error", "read_invalid_argument"));
  out.push_back(map_case("read cursor", ReadError::invalid_cursor("x"), PyExc::ValueError, "read_invalid_cursor",
                         "read error", "read_invalid_cursor"));
  out.push_back(map_case("read backend", ReadError::backend("x"), PyExc::RuntimeError, "read_backend", "read error",
                         "read_backend"));
  // The message is only the outer token. The reason for the refusal does not reach Python on this
  // path, whereas the ingest mapper hands it over as a second argument.
  out.push_back(map_case("read scope", ReadError::scope_refused(WriteScopeRefusal::wrong_identity()),
                         PyExc::ValueError, "read_scope_refused", "read error", "read_scope_refused"));
  // Audit: the first five kinds are the caller's.
  const std::vector<std::pair<AuditError, PyExc>> audits = {
      {AuditError::invalid_argument("x"), PyExc::ValueError}, {AuditError::chain_integrity("x"), PyExc::ValueError},
      {AuditError::signature("x"), PyExc::ValueError},        {AuditError::conflict("x"), PyExc::ValueError},
      {AuditError::not_found("x"), PyExc::ValueError},        {AuditError::backend("x"), PyExc::RuntimeError},
      {AuditError::not_implemented("x"), PyExc::RuntimeError}, {AuditError::internal("x"), PyExc::RuntimeError},
      {AuditError::merkle("x"), PyExc::RuntimeError},         {AuditError::trust_grant("x"), PyExc::RuntimeError},
  };
  // The class is written out per error in the table rather than derived from the variant, because
  // the RuntimeError side has several kinds here: backend, not_implemented, internal, merkle and
  // trust_grant.
  for (const auto& [a, cls] : audits) {
    const std::string token(a.kind());
    out.push_back(map_case("audit " + token, a, cls, token, "audit error", token));
  }
  // Federation: RuntimeError only for rate limiting and the backend.
  const auto t = text::TimePoint{};
  // The arguments are arbitrary, as is the default time point t, because the expected texts come
  // from the error's own kind() and display(). The eight witness_admit entries share one outer
  // variant, so their kind() must differ for each inner error; otherwise their labels would
  // collide and gtest would reject the suite.
  const std::vector<FederationError> feds = {
      FederationError::invalid_argument("x"), FederationError::signature_invalid("x"),
      FederationError::rate_limited(1), FederationError::conflict("x"),
      FederationError::tovrel_dimension_requires_tovrel_holder("d", "t"), FederationError::dimension_rejected("d", "r"),
      FederationError::reserved_prefix_emitter_mismatch("d", "p", {}, "g"),
      FederationError::envelope_schema_violation("d", "a", {}),
      FederationError::tovrel_holder_requires_attestation_evidence("k", "d"),
      FederationError::hardware_type_not_accepted("g", {}), FederationError::attestation_evidence_incomplete("h", {}),
      FederationError::attestation_evidence_stale(t, 1), FederationError::peer_not_found("k"),
      FederationError::hard_remove_with_active_attestations("k", 1), FederationError::trust_below_threshold("k", 0, 1),
      FederationError::cohort_scope_rejected("c"), FederationError::region_rejected("r"),
      FederationError::revocation_rollback("k", t, t), FederationError::device_class_rejected("d"),
      FederationError::consensus_protocol_malformed("c"),
      FederationError::write_scope_refused(WriteScopeRefusal::no_family_membership()),
      FederationError::clock_skew_violation("a", "n"), FederationError::payment_processor_identifier("p"),
      FederationError::operational_authority("m"), FederationError::partner_record_rollback("l", 1, 2),
      FederationError::set_semantics_unsorted("m"), FederationError::withdraws_not_admitted("i", "t"),
      FederationError::delegated_scope_unauthorized("s", "o", "c"), FederationError::node_agency_forbidden("k", {}),
      FederationError::federation_tier_unverified("a", "k", "r"),
      FederationError::unowned_community_member("c", "m", "r"),
      FederationError::witness_admit(WitnessAdmitError::hybrid_required()),
      FederationError::witness_admit(WitnessAdmitError::hybrid_verify("d")),
      FederationError::witness_admit(WitnessAdmitError::namespace_invalid()),
      FederationError::witness_admit(WitnessAdmitError::root_mismatch()),
      FederationError::witness_admit(WitnessAdmitError::malformed_key("d")),
      FederationError::witness_admit(WitnessAdmitError::malformed_signature("d")),
      FederationError::witness_admit(WitnessAdmitError::unsupported_version(2, 1)),
      FederationError::witness_admit(WitnessAdmitError::malformed_root()),
      FederationError::backend("x"),
  };
  for (const auto& f : feds) {
    // Despite its name this flag also covers rate limiting, so rate_limited(1) is expected as a
    // RuntimeError although no backend failed.
    const bool backend = f.variant() == FederationErrorKind::RateLimited || f.variant() == FederationErrorKind::Backend;
    const std::string token(f.kind());
    out.push_back(map_case("federation " + token, f, backend ? PyExc::RuntimeError : PyExc::ValueError, token,
                           "federation error", token));
  }
  // Emission (non-audit variants): display text as message, event without kind.
  out.push_back(map_case("emit signing", EmitError::signing("hw"), PyExc::RuntimeError, "signing: hw",
                         "federation emit error", ""));
  // The bad argument is the only ValueError among these four emission errors. The empty last
  // argument makes the test demand that the event has no kind field at all.
  out.push_back(map_case("emit invalid", EmitError::invalid_argument("x"), PyExc::ValueError, "invalid argument: x",
                         "federation emit error", ""));
  out.push_back(map_case("emit sth", EmitError::sth_missing("t1"), PyExc::RuntimeError,
                         "post-emit STH missing for tenant t1 — Merkle hook may be disabled", "federation emit error",
                         ""));
  out.push_back(map_case("emit projection", EmitError::projection_missing("c"), PyExc::RuntimeError,
                         "post-emit projection missing for chain_event_id c", "federation emit error", ""));
  // Local signer: display text as message.
  const std::vector<std::pair<LocalSignerError, PyExc>> signers = {
      {LocalSignerError::seed_read("/p", "io"), PyExc::RuntimeError},
      {LocalSignerError::seed_wrong_length(3, "/p"), PyExc::ValueError},
      {LocalSignerError::pqc_args_mismatch(), PyExc::ValueError},
      {LocalSignerError::ml_dsa_seed_load("/p", "e"), PyExc::RuntimeError},
      {LocalSignerError::pqc_not_configured(), PyExc::ValueError},
      {LocalSignerError::pqc_sign("x"), PyExc::RuntimeError},
      {LocalSignerError::classical_sign("x"), PyExc::RuntimeError},
  };
  // The kind is used only to build the label. Neither the message nor the event carries it: the
  // message is the display text and the event has just its error field.
  for (const auto& [s, cls] : signers) {
    out.push_back(map_case("signer " + std::string(s.kind()), s, cls, s.display(), "local signer error", ""));
  }
  // No signer error is wrapped here, yet the event text is the one of the signer family. The
  // expected message comes from a second, equal error, since the first is handed to the mapper.
  out.push_back(map_case("engine sign none", EngineSignError::no_local_signer(), PyExc::RuntimeError,
                         EngineSignError::no_local_signer().display(), "local signer error", ""));
  // Trust-grant reads: KeyError with the bare text of what is missing (the log keeps the display).
  out.push_back(map_case("grant not found", TrustGrantReadError::not_found("grant g1"), PyExc::KeyError, "grant g1",
                         "federation read error", ""));
  // Fountain store errors.
  out.push_back(map_case("store schema", StoreError::schema(SchemaError::data_too_deep()), PyExc::ValueError,
                         "schema_data_too_deep", "fountain store error", "schema_data_too_deep"));
  // Errors wrapped by the store surface under the token of the inner error, not under a store_
  // token, in both the message and the kind field. The schema and aggregation cases follow the
  // same rule.
  out.push_back(map_case("store fountain", StoreError::fountain_admission(FountainManifestError::duplicate_symbol_id(1)),
                         PyExc::ValueError, "fountain_admit_duplicate_symbol_id", "fountain store error",
                         "fountain_admit_duplicate_symbol_id"));
  out.push_back(map_case("store integrity", StoreError::fountain_integrity("x"), PyExc::ValueError,
                         "fountain_integrity", "fountain store error", "fountain_integrity"));
  out.push_back(map_case("store aggregation", StoreError::aggregation_meta(AggregationMetaError::invalid("x")),
                         PyExc::ValueError, "aggregation_meta_invalid", "fountain store error",
                         "aggregation_meta_invalid"));
  // For the store's own failures the message and the kind differ: Python gets the display text
  // "backend: db" while the log has "store_backend". The ingest mapper, given the same store
  // error, raises the token instead.
  out.push_back(map_case("store backend", StoreError::backend("db"), PyExc::RuntimeError, "backend: db",
                         "fountain store error", "store_backend"));
  out.push_back(map_case("store not implemented", StoreError::not_implemented("op"), PyExc::RuntimeError,
                         "not implemented: op", "fountain store error", "store_not_implemented"));
  out.push_back(map_case("store migration", StoreError::migration("V2"), PyExc::RuntimeError, "migration: V2",
                         "fountain store error", "store_migration"));
  // The only case in this list expected as Transient. A deadlock keeps its own class here and is
  // not folded into RuntimeError with the other store failures.
  out.push_back(map_case("store transient", StoreError::transient("deadlock"), PyExc::Transient,
                         "transient: deadlock", "fountain store error", "store_transient"));
  // Derived records.
  out.push_back(map_case("derived invalid", DerivedError::invalid_argument("x"), PyExc::ValueError,
                         "derived_invalid_argument", "derived error", "derived_invalid_argument"));
  out.push_back(map_case("derived conflict", DerivedError::conflict("x"), PyExc::ValueError, "derived_conflict",
                         "derived error", "derived_conflict"));
  // Raised as a ValueError although it reports something not found. The version number 3 is not in
  // the message, which is the bare token.
  out.push_back(map_case("derived calibration", DerivedError::calibration_version_not_found(3), PyExc::ValueError,
                         "derived_calibration_version_not_found", "derived error",
                         "derived_calibration_version_not_found"));
  out.push_back(map_case("derived backend", DerivedError::backend("x"), PyExc::RuntimeError, "derived_backend",
                         "derived error", "derived_backend"));
  out.push_back(map_case("derived not implemented", DerivedError::not_implemented("x"), PyExc::RuntimeError,
                         "derived_not_implemented", "derived error", "derived_not_implemented"));
  return out;
}

class FamilyMappers : public ::testing::TestWithParam<MapCase> {};

// Compares the stored outcome with the expectations. ASSERT guards the places where the next line
// would index a vector or dereference a pointer; the rest use EXPECT so that one run shows every
// mismatch.
TEST_P(FamilyMappers, ClassMessageAndEvent) {
  const auto& c = GetParam();
  EXPECT_EQ(c.rec.cls, c.cls) << c.label;
  ASSERT_EQ(c.rec.args.size(), 1u) << c.label;
  EXPECT_EQ(c.rec.args[0], c.message) << c.label;
  // Exactly one event: none would lose the failure from the log, and two would mean that a mapper
  // logged and then delegated to another one that logs as well.
  ASSERT_EQ(c.events.size(), 1u) << c.label;
  const auto& ev = c.events[0];
  EXPECT_EQ(ev.level, log::Level::Warn);
  EXPECT_EQ(ev.target, log::kBinding);
  EXPECT_EQ(ev.message, c.log_message);
  // field() gives a pointer that is null when the event lacks the field, so it is checked before
  // it is read.
  ASSERT_NE(ev.field("error"), nullptr);
  EXPECT_EQ(*ev.field("error"), c.log_error);
  if (c.log_kind.empty()) {
    EXPECT_EQ(ev.field("kind"), nullptr);
    // The field count catches extra fields too: one for events with only an error, two when there
    // is a kind. A new field on these events has to change both counts.
    EXPECT_EQ(ev.fields.size(), 1u);
  } else {
    ASSERT_NE(ev.field("kind"), nullptr);
    EXPECT_EQ(*ev.field("kind"), c.log_kind);
    EXPECT_EQ(ev.fields.size(), 2u);
  }
}

// The instances are registered under "All/FamilyMappers", so they do not clash with the plain
// tests below that use the suite name FamilyMappers. A filter of "FamilyMappers.*" selects only
// the plain ones.
INSTANTIATE_TEST_SUITE_P(All, FamilyMappers, ::testing::ValuesIn(map_cases()),
                         [](const ::testing::TestParamInfo<MapCase>& info) {
                           std::string name;
                           for (char ch : info.param.label) {
                             // gtest allows only letters, digits and underscores in parameter
                             // names, so "blob blob_backend" becomes "blob_blob_backend". The cast
                             // is needed because isalnum is undefined for a negative char.
                             name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
                           }
                           return name;
                         });

// The same word means different classes per family: a federation conflict is a ValueError, while a
// table store's conflict raises Conflict. The text "row r1" stays out of the message.
TEST(FamilyMappers, FederationConflictIsValueErrorWithToken) {
  log::ScopedCapture cap;
  const auto rec = federation_error_to_pyerr(FederationError::conflict("row r1"));
  EXPECT_EQ(rec.cls, PyExc::ValueError);
  EXPECT_EQ(rec.message(), "federation_conflict");
}

// Pins the wording itself, which the parameterized cases cannot do because they take their
// expectation from display(). The prefixes are not simply the kind in words: not_found reads
// "queue_id not found: q".
TEST(FamilyMappers, OutboundDisplayTexts) {
  EXPECT_EQ(OutboundError::invalid_argument("x").display(), "invalid argument: x");
  EXPECT_EQ(OutboundError::not_found("q").display(), "queue_id not found: q");
  EXPECT_EQ(OutboundError::invalid_transition("t").display(), "invalid state transition: t");
  EXPECT_EQ(OutboundError::backend("b").display(), "backend: b");
}

// Spells out the split between caller and log in literals. Python gets only "blob_backend"; the
// disk error text appears in the event's error field alone.
TEST(FamilyMappers, BlobBackendLogsBackendText) {
  log::ScopedCapture cap;
  const auto rec = blob_error_to_pyerr(BlobError::backend("get_blob: disk I/O error"));
  EXPECT_EQ(rec.cls, PyExc::RuntimeError);
  EXPECT_EQ(rec.message(), "blob_backend");
  const auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "blob storage error");
  EXPECT_EQ(*events[0].field("error"), "backend: get_blob: disk I/O error");
  EXPECT_EQ(*events[0].field("kind"), "blob_backend");
}

// The emission mapper logs its own event and then hands the inner error to the audit mapper, which
// logs again and decides class and message. The order is fixed: the outer display "audit: backend:
// db down" comes first, the inner "backend: db down" second.
TEST(FamilyMappers, EmitAuditLogsTwiceAndRaisesAuditToken) {
  log::ScopedCapture cap;
  const auto rec = emit_error_to_pyerr(EmitError::audit(AuditError::backend("db down")));
  EXPECT_EQ(rec.cls, PyExc::RuntimeError);
  EXPECT_EQ(rec.message(), "audit_backend");
  const auto events = cap.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "federation emit error");
  EXPECT_EQ(*events[0].field("error"), "audit: backend: db down");
  EXPECT_EQ(events[1].message, "audit error");
  EXPECT_EQ(*events[1].field("error"), "backend: db down");
  EXPECT_EQ(*events[1].field("kind"), "audit_backend");
}

// The class comes from the wrapped audit error and not from the fact that an emission failed: a
// conflict gives ValueError here, where a backend error gave RuntimeError.
TEST(FamilyMappers, EmitAuditCallerKindIsValueError) {
  log::ScopedCapture cap;
  const auto rec = emit_error_to_pyerr(EmitError::audit(AuditError::conflict("dup")));
  EXPECT_EQ(rec.cls, PyExc::ValueError);
  EXPECT_EQ(rec.message(), "audit_conflict");
}

// Same delegation as for emission, with the read event first and the audit event second. The
// missing grant is a ValueError on this path, while TrustGrantReadError::not_found raises a
// KeyError.
TEST(FamilyMappers, TrustGrantAuditGoesThroughAuditMapping) {
  log::ScopedCapture cap;
  const auto rec = trust_grant_read_error_to_pyerr(TrustGrantReadError::audit(AuditError::not_found("g")));
  EXPECT_EQ(rec.cls, PyExc::ValueError);
  EXPECT_EQ(rec.message(), "audit_not_found");
  const auto events = cap.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "federation read error");
  EXPECT_EQ(events[1].message, "audit error");
}

// Unlike the audit wrappers, this one adds no event of its own. The signer mapping supplies class,
// message and the single event.
TEST(FamilyMappers, EngineSignLocalUsesSignerMapping) {
  log::ScopedCapture cap;
  const auto rec = engine_sign_error_to_pyerr(EngineSignError::local(LocalSignerError::pqc_not_configured()));
  EXPECT_EQ(rec.cls, PyExc::ValueError);
  EXPECT_EQ(rec.message(), "PQC local not configured (set pqc_key_id + pqc_key_path)");
  ASSERT_EQ(cap.events().size(), 1u);
  EXPECT_EQ(cap.events()[0].message, "local signer error");
}

TEST(FamilyMappers, NoEventWhenWarnDisabled) {
  // The argument is the lowest level captured. With Error the WARN event is dropped, and the
  // record must come out the same as with logging on.
  log::ScopedCapture cap(log::Level::Error);
  const auto rec = blob_error_to_pyerr(BlobError::backend("x"));
  EXPECT_EQ(rec.message(), "blob_backend");
  EXPECT_TRUE(cap.events().empty());
}

// ---------------------------------------------------------------------------------------------
// Ingest: the kind token and, for some kinds, a detail as second argument.

struct IngestCase {
  // Used as the gtest name without any conversion, so it may hold only letters, digits and
  // underscores and must be unique.
  std::string label;
  IngestError error;
  PyExc cls;
  // The complete argument list: the kind token first, then at most one detail. The test also
  // expects these same strings in the event's kind and detail fields.
  std::vector<std::string> args;
};

class IngestMapper : public ::testing::TestWithParam<IngestCase> {};

TEST_P(IngestMapper, ArgsAndEvent) {
  const auto& c = GetParam();
  log::ScopedCapture cap;
  const std::string display = c.error.display();
  // The error's full display text goes to the log only. Python sees the token and, where there is
  // one, the short detail.
  const auto rec = ingest_error_to_pyerr(c.error);
  EXPECT_EQ(rec.cls, c.cls);
  // Compares the whole vector, so an unexpected detail fails just as a missing one does.
  EXPECT_EQ(rec.args, c.args);
  const auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "ingest rejected");
  EXPECT_EQ(*events[0].field("error"), display);
  EXPECT_EQ(*events[0].field("kind"), c.args[0]);
  // The detail field must be absent, not empty, when the exception has a single argument.
  if (c.args.size() > 1) {
    ASSERT_NE(events[0].field("detail"), nullptr);
    EXPECT_EQ(*events[0].field("detail"), c.args[1]);
  } else {
    EXPECT_EQ(events[0].field("detail"), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, IngestMapper,
    ::testing::Values(
        IngestCase{"json", IngestError::schema(SchemaError::malformed_json("EOF")), PyExc::ValueError,
                   {"schema_malformed_json", "EOF"}},
        IngestCase{"version", IngestError::schema(SchemaError::unsupported_version("9.9")), PyExc::ValueError,
                   {"schema_unsupported_version", "9.9"}},
        IngestCase{"missing", IngestError::schema(SchemaError::missing_field("events")), PyExc::ValueError,
                   {"schema_missing_field", "events"}},
        IngestCase{"mismatch", IngestError::schema(SchemaError::field_type_mismatch("f", "string", "number")),
                   PyExc::ValueError, {"schema_field_type_mismatch", "f:expected=string,got=number"}},
        IngestCase{"negative", IngestError::schema(SchemaError::negative_attempt_index(-3)), PyExc::ValueError,
                   {"schema_negative_attempt_index", "-3"}},
        IngestCase{"deep", IngestError::schema(SchemaError::data_too_deep()), PyExc::ValueError,
                   {"schema_data_too_deep", "32"}},
        IngestCase{"range", IngestError::schema(SchemaError::attempt_index_out_of_range(7, 3)), PyExc::ValueError,
                   {"schema_attempt_index_out_of_range", "got=7,max=3"}},
        IngestCase{"verify", IngestError::verify(VerifyError::unknown_key("k")), PyExc::ValueError,
                   {"verify_unknown_key"}},
        IngestCase{"scrub", IngestError::scrub(ScrubError::external("boom")), PyExc::ValueError, {"scrub_external"}},
        IngestCase{"scope", IngestError::scope(WriteScopeRefusal::no_family_membership()), PyExc::ValueError,
                   {"write_scope_refused", "scope_no_family_membership"}},
        IngestCase{"sign", IngestError::sign("hw"), PyExc::RuntimeError, {"sign_keyring"}},
        IngestCase{"store", IngestError::store(StoreError::backend("db")), PyExc::RuntimeError, {"store_backend"}},
        IngestCase{"store_transient", IngestError::store(StoreError::transient("deadlock")), PyExc::Transient,
                   {"store_transient"}},
        IngestCase{"invariant", IngestError::pipeline_invariant("counts", "3 != 4"), PyExc::RuntimeError,
                   {"pipeline_invariant", "counts"}}),
    [](const ::testing::TestParamInfo<IngestCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------------
// parse_sha256_hex.

struct HexCase {
  // Free text that may hold spaces and hyphens; the name generator at the end of the instantiation
  // turns them into underscores.
  std::string label;
  // Any bytes, including NUL. Such a case is built with std::string(1, '\0'), because a string
  // made from a literal would end at the NUL and leave it out.
  std::string input;
  std::string error;  // empty: success
};

class Sha256Hex : public ::testing::TestWithParam<HexCase> {};

TEST_P(Sha256Hex, Reads) {
  // Failure comes back as a value that already holds a Python exception record, so no mapper is
  // involved.
  const auto r = parse_sha256_hex(GetParam().input);
  // An empty expected error means that the input must be accepted. The case labeled "empty" is a
  // different matter: its input is empty and its error is not.
  if (GetParam().error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    return;
  }
  // ASSERT ends the test before error() is read from a result that holds a value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().cls, PyExc::ValueError);
  EXPECT_EQ(r.error().message(), GetParam().error);
}

// 64 digits at two per byte give exactly the 32 bytes the reader accepts.
const std::string k64 = std::string(64, 'a');

// The cases fix the order of the checks. Odd length wins over a bad character: 'z' plus 62 digits
// is 63 long and reports the odd count. A bad character wins over a wrong size: "aag0" would be 2
// bytes, but 'g' at position 2 is reported. The size comes last, so 62 digits give "got 31 bytes".
// Positions count bytes of the whole text from zero.
INSTANTIATE_TEST_SUITE_P(
    All, Sha256Hex,
    ::testing::Values(
        HexCase{"lower", k64, ""},
        HexCase{"upper", std::string(64, 'F'), ""},
        HexCase{"mixed", "0123456789abcdefABCDEF" + std::string(42, '0'), ""},
        HexCase{"odd", std::string(63, 'a'), "sha256 hex decode: Odd number of digits"},
        HexCase{"odd with bad char", "z" + std::string(62, 'a'), "sha256 hex decode: Odd number of digits"},
        HexCase{"short", std::string(62, 'a'), "sha256 must be 32 bytes (64 hex chars), got 31 bytes"},
        HexCase{"empty", "", "sha256 must be 32 bytes (64 hex chars), got 0 bytes"},
        HexCase{"long", std::string(66, 'a'), "sha256 must be 32 bytes (64 hex chars), got 33 bytes"},
        HexCase{"zz first", "zz" + std::string(62, 'a'), "sha256 hex decode: Invalid character 'z' at position 0"},
        HexCase{"second of pair", "az" + std::string(62, 'a'),
                "sha256 hex decode: Invalid character 'z' at position 1"},
        HexCase{"later pair", std::string(10, 'a') + "g" + std::string(53, 'a'),
                "sha256 hex decode: Invalid character 'g' at position 10"},
        HexCase{"bad char in short text", "aag0", "sha256 hex decode: Invalid character 'g' at position 2"},
        HexCase{"apostrophe", "'" + std::string(63, 'a'), "sha256 hex decode: Invalid character '\\'' at position 0"},
        HexCase{"quote", "\"" + std::string(63, 'a'), "sha256 hex decode: Invalid character '\"' at position 0"},
        HexCase{"space", " " + std::string(63, 'a'), "sha256 hex decode: Invalid character ' ' at position 0"},
        HexCase{"newline", "\n" + std::string(63, 'a'), "sha256 hex decode: Invalid character '\\n' at position 0"},
        HexCase{"NUL", std::string(1, '\0') + std::string(63, 'a'),
                "sha256 hex decode: Invalid character '\\0' at position 0"},
        // "é" is two bytes: C3 A9; the first is shown as U+00C3.
        HexCase{"non-ascii", "aa\xc3\xa9" + std::string(60, 'a'),
                "sha256 hex decode: Invalid character '\xc3\x83' at position 2"},
        HexCase{"non-ascii second byte", "a\xc3\xa9" + std::string(61, 'a'),
                "sha256 hex decode: Invalid character '\xc3\x83' at position 1"},
        HexCase{"C1 byte", "a\xc2\x85" + std::string(61, 'a'),
                "sha256 hex decode: Invalid character '\xc3\x82' at position 1"},
        HexCase{"control byte", "\x80" + std::string(63, 'a'),
                "sha256 hex decode: Invalid character '\\u{80}' at position 0"}),
    [](const ::testing::TestParamInfo<HexCase>& info) {
      std::string name;
      // The cast keeps isalnum defined for any char value, as in the family suite.
      for (char ch : info.param.label) name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
      return name;
    });

// The parameterized cases check only acceptance, so the decoded value is checked here. "00ff10"
// plus 58 zeros makes 64 digits. The byte 0x10 shows that the first digit is the high half, since
// the reverse would give 0x01, and index 31 is the last byte.
TEST(Sha256Hex, DecodesBytes) {
  const auto r = parse_sha256_hex("00ff10" + std::string(58, '0'));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0], 0x00);
  EXPECT_EQ((*r)[1], 0xff);
  EXPECT_EQ((*r)[2], 0x10);
  EXPECT_EQ((*r)[31], 0x00);
}

// ---------------------------------------------------------------------------------------------
// The engine core: the display text as the message, no event of its own; a local-signer failure
// is raised (and logged) as the local-signer error it wraps.

TEST(EngineErrors, ClassAndMessage) {
  // Quoted inputs are escaped in the text: the quotes in the DSN gain backslashes and the newline
  // in " Proxies\n" shows as \n. Texts handed over ready-made, such as the one for backend_open,
  // pass unchanged. The \xE2\x80 sequences are the UTF-8 bytes of an ellipsis or a dash; a hex
  // digit typed right after one would be read as part of the escape.
  const struct {
    EngineError error;
    PyExc cls;
    // Serves as the expectation for both the exception's only argument and display(), so the two
    // cannot drift apart.
    std::string message;
  } cases[] = {
      {EngineError::unrecognized_dsn("mysql://h/\"db\""), PyExc::ValueError,
       "unrecognized dsn scheme: \"mysql://h/\\\"db\\\"\" (expected `postgresql://\xE2\x80\xA6`, "
       "`postgres://\xE2\x80\xA6`, `sqlite:///\xE2\x80\xA6`, or `sqlite::memory:`)"},
      {EngineError::invalid_signing_key_id("signing_key_id \"../x\" must match [A-Za-z0-9][A-Za-z0-9._-]{0,127} (got 4 bytes)"),
       PyExc::ValueError, "signing_key_id \"../x\" must match [A-Za-z0-9][A-Za-z0-9._-]{0,127} (got 4 bytes)"},
      {EngineError::backend_open("sqlite open: unable to open database file"), PyExc::RuntimeError,
       "sqlite open: unable to open database file"},
      {EngineError::config_mismatch(), PyExc::EngineConfigMismatch,
       "Engine already constructed in this process with a different config (DSN / signing-key-id). A process hosts "
       "exactly one persist engine \xE2\x80\x94 attach to the existing one, or close() it before constructing a "
       "differently-configured engine."},
      {EngineError::signer_bootstrap("quarn-keyring: store busy"), PyExc::RuntimeError, "quarn-keyring: store busy"},
      {EngineError::local_identity("local_key_id and local_key_path go together"), PyExc::ValueError,
       "local_key_id and local_key_path go together"},
      {EngineError::invalid_cache_mode(" Proxies\n"), PyExc::ValueError,
       "invalid cache_mode \" Proxies\\n\" (expected proxy|cache|server)"},
      {EngineError::invalid_byte_size("max_cache_bytes", "invalid byte size \"abc\": no numeric component"),
       PyExc::ValueError, "max_cache_bytes: invalid byte size \"abc\": no numeric component"},
      {EngineError::disk_pressure_not_a_dict(), PyExc::ValueError, "disk_pressure must be a dict of overrides"},
      {EngineError::disk_pressure_entry_type("warn_free_bytes"), PyExc::ValueError,
       "disk_pressure.warn_free_bytes must be a byte string or int"},
      {EngineError::threshold_nan(), PyExc::ValueError, "threshold must be a number, not NaN"},
      {EngineError::no_engine(), PyExc::RuntimeError, "engine cell missing"},
      {EngineError::unknown_substrate("nope", {"a", "b"}), PyExc::ValueError,
       "unknown substrate family \"nope\" \xE2\x80\x94 must be one of [\"a\", \"b\"]"},
      {EngineError::consumer_name_empty(), PyExc::ValueError, "consumer name must be non-empty"},
      {EngineError::consumer_name_too_long(300, 256), PyExc::ValueError, "consumer name too long (300 bytes, max 256)"},
      {EngineError::closed("register_consumer"), PyExc::EngineClosed, "register_consumer on a closed engine"},
      {EngineError::consumer_registry_full(64), PyExc::RuntimeError,
       "consumer registry full (64) \xE2\x80\x94 a consumer is likely leaking registrations without "
       "deregister_consumer()"},
      {EngineError::close_refused({"a", "b c"}), PyExc::RuntimeError,
       "close() refused \xE2\x80\x94 2 consumer(s) still registered: [a, b c]. Each adapter must "
       "deregister_consumer() on teardown, or pass force=True to close anyway."},
      {EngineError::subscription_registry_full(256), PyExc::RuntimeError,
       "subscription registry full (256) \xE2\x80\x94 a consumer is likely leaking subscriptions without "
       "unsubscribe()"},
  };
  for (const auto& c : cases) {
    // Adds the error's debug text to any failure inside the loop, which otherwise would not show
    // which entry failed.
    SCOPED_TRACE(c.error.debug());
    log::ScopedCapture cap;
    // Maps a copy, so c.error is still intact for the display() check below.
    const auto rec = PyErrMapper<EngineError>::map(EngineError(c.error));
    EXPECT_EQ(rec.cls, c.cls);
    ASSERT_EQ(rec.args.size(), 1u);
    EXPECT_EQ(rec.args[0], c.message);
    EXPECT_EQ(c.error.display(), c.message);
    // The capture is new in each round, so an event is reported against the entry that caused it.
    EXPECT_TRUE(cap.events().empty());
  }
}

// Engine errors are normally silent. When one wraps a signer error, the signer mapping takes over
// and brings its class, its message and its event with it.
TEST(EngineErrors, LocalSignerFailureIsRaisedAsItself) {
  const struct {
    LocalSignerError error;
    // Follows the inner error, as in the signer list above: a seed of the wrong length is a
    // ValueError, a seed that cannot be read is a RuntimeError.
    PyExc cls;
  } cases[] = {
      {LocalSignerError::seed_wrong_length(3, "/p"), PyExc::ValueError},
      {LocalSignerError::seed_read("/p", "io"), PyExc::RuntimeError},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    const auto rec = engine_error_to_pyerr(EngineError::local_signer(c.error));
    EXPECT_EQ(rec.cls, c.cls);
    ASSERT_EQ(rec.args.size(), 1u);
    // Compared with the inner error's display text, so any prefix added by the engine wrapper
    // would fail here.
    EXPECT_EQ(rec.args[0], c.error.display());
    // One event and not two, which shows that the engine mapper adds none before it hands over.
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_EQ(cap.events()[0].message, "local signer error");
  }
}

}  // namespace
}  // namespace quarn::ffi
