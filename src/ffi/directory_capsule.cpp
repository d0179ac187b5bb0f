// The operation tables of the federation-directory capsule: every directory slot as a C function
// that reads its arguments from one JSON array text and writes its answer as JSON text, so a
// sibling module written in any language calls the engine's own directory on the engine's own
// storage. The layout is include/quarn_dizoziz/capsules.h; the functions are generated from
// slots.def, so a slot added there is a field of the table (the header's names are checked
// against it at compile time).
//
// How each parameter and result type reads and writes is one `Arg<T>` below: the records' own
// JSON declarations where they have one, and a declaration here for the few that only the
// directory's callers ever exchanged as C++ values.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/lifecycle.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/directory.hpp"
#include "federation/directory/goals/goal.hpp"
#include "federation/directory/key_trust/key_trust.hpp"
#include "ffi/capsules.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/encoding.hpp"

// ---- JSON forms of the records that had none ----------------------------------------------------

template <>
struct quarn::json::Describe<quarn::federation::Duration> {
  using T = quarn::federation::Duration;
  // Codec finds this declaration by type, so the plain Arg<T> further down reads and writes a
  // Duration with no specialisation of its own. The same holds for the other records declared in
  // this block.
  static constexpr auto def =
      json::record<T>("Duration", json::field("seconds", &T::seconds), json::field("nanos", &T::nanos, json::kDefault))
          .object_only();
};

template <>
struct quarn::json::Describe<quarn::federation::SharedInstanceLease> {
  using T = quarn::federation::SharedInstanceLease;
  // The quoted names are what sibling modules see. Renaming a C++ member changes nothing for them
  // as long as its quoted name stays, while changing a quoted name breaks their calls.
  static constexpr auto def = json::record<T>(
      "SharedInstanceLease", json::field("instance_name", &T::instance_name), json::field("owner_pid", &T::owner_pid),
      json::field("owner_hostname", &T::owner_hostname), json::field("acquired_at", &T::acquired_at),
      json::field("last_heartbeat_at", &T::last_heartbeat_at), json::field("lease_version", &T::lease_version));
};

template <>
struct quarn::json::Describe<quarn::federation::TransportDestination> {
  using T = quarn::federation::TransportDestination;
  static constexpr auto def = json::record<T>(
      "TransportDestination", json::field("occurrence_key_id", &T::occurrence_key_id),
      json::field("transport_kind", &T::transport_kind), json::field("destination", &T::destination),
      json::field("asserted_at", &T::asserted_at), json::field("last_seen_at", &T::last_seen_at));
};

template <>
struct quarn::json::Describe<quarn::federation::HardCaseEvent> {
  using T = quarn::federation::HardCaseEvent;
  static constexpr auto def = json::record<T>(
      "HardCaseEvent", json::field("event_id", &T::event_id), json::field("kind", &T::kind),
      json::field("target_key_id", &T::target_key_id), json::field("subject_key_id", &T::subject_key_id),
      json::field("detail", &T::detail), json::field("emitted_at", &T::emitted_at));
};

template <>
struct quarn::json::Describe<quarn::federation::HardCaseFilter> {
  using T = quarn::federation::HardCaseFilter;
  static constexpr auto def =
      json::record<T>("HardCaseFilter", json::field("kind", &T::kind), json::field("since", &T::since)).object_only();
};

template <>
struct quarn::json::Describe<quarn::federation::WholenessWitnessRow> {
  using T = quarn::federation::WholenessWitnessRow;
  // The members here take json::Codec's forms, because Codec knows nothing of Arg. The hex text
  // that Arg<Root> gives a 32-byte root therefore does not apply to this record, even where
  // WholenessWitness uses it.
  static constexpr auto def = json::record<T>(
      "WholenessWitnessRow", json::field("peer_id", &T::peer_id), json::field("epoch_id", &T::epoch_id),
      json::field("observed_at_unix_ms", &T::observed_at_unix_ms),
      json::field("claim_namespaces", &T::claim_namespaces), json::field("merkle_root", &T::merkle_root),
      json::field("leaf_count", &T::leaf_count), json::field("witness_version", &T::witness_version),
      json::field("signature", &T::signature), json::field("signature_ml_dsa_65", &T::signature_ml_dsa_65),
      json::field("pqc_key_id", &T::pqc_key_id));
};

template <>
struct quarn::json::Describe<quarn::federation::ConsentState> {
  using E = quarn::federation::ConsentState;
  // The texts are independent of the enumerators' names and order. A new enumerator needs its own
  // json::wire entry here to have a text.
  static constexpr auto def = json::string_enum<E>("ConsentState", json::wire("granted", E::Granted),
                                                   json::wire("revoked", E::Revoked), json::wire("expired", E::Expired),
                                                   json::wire("undetermined", E::Undetermined));
};

template <>
struct quarn::json::Describe<quarn::federation::ConsentSlaReport> {
  using T = quarn::federation::ConsentSlaReport;
  static constexpr auto def = json::record<T>(
      "ConsentSlaReport", json::field("revocations_scanned", &T::revocations_scanned),
      json::field("sla_breaches", &T::sla_breaches), json::field("promotion_overdue", &T::promotion_overdue));
};

template <>
struct quarn::json::Describe<quarn::federation::LocationProof> {
  using T = quarn::federation::LocationProof;
  static constexpr auto def = json::record<T>(
      "LocationProof", json::field("subject_key_id", &T::subject_key_id), json::field("cell_id", &T::cell_id),
      json::field("cell_resolution", &T::cell_resolution), json::field("asserted_at", &T::asserted_at),
      json::field("valid_until", &T::valid_until), json::field("attestation_evidence", &T::attestation_evidence),
      json::field("withdrawn_at", &T::withdrawn_at),
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash, json::kDefault));
};

template <>
struct quarn::json::Describe<quarn::federation::SignedOrganization> {
  using T = quarn::federation::SignedOrganization;
  static constexpr auto def =
      json::record<T>("SignedOrganization", json::field("organization", &T::organization)).object_only();
};

template <>
struct quarn::json::Describe<quarn::federation::SignedOrgMembership> {
  using T = quarn::federation::SignedOrgMembership;
  static constexpr auto def =
      json::record<T>("SignedOrgMembership", json::field("org_membership", &T::org_membership)).object_only();
};

template <>
struct quarn::json::Describe<quarn::federation::SignedPartnerRecord> {
  using T = quarn::federation::SignedPartnerRecord;
  static constexpr auto def = json::record<T>(
      "SignedPartnerRecord", json::field("partner_record", &T::partner_record),
      json::field("steward_signatures", &T::steward_signatures), json::field("threshold", &T::threshold));
};

template <>
struct quarn::json::Describe<quarn::federation::HybridPendingRow> {
  using T = quarn::federation::HybridPendingRow;
  static constexpr auto def = json::record<T>(
      "HybridPendingRow", json::field("id", &T::id), json::field("envelope", &T::envelope),
      json::field("scrub_signature_classical", &T::scrub_signature_classical));
};

template <>
struct quarn::json::Describe<quarn::federation::TrustFilter> {
  using T = quarn::federation::TrustFilter;
  // Three of the members narrow the match by value. include_expired is the one marked kDefault, so
  // it is the one whose value comes from the struct when the caller leaves it out.
  static constexpr auto def =
      json::record<T>("TrustFilter", json::field("trust_type", &T::trust_type),
                      json::field("trust_relationship", &T::trust_relationship), json::field("domain", &T::domain),
                      json::field("include_expired", &T::include_expired, json::kDefault))
          .object_only();
};

namespace quarn::ffi::capsules::wire {
// The local attestation input as the attestation methods read it (their declaration is private to
// them): the same members, the same defaults.
struct LocalAttestationIn {
  // The order of these members matters: Arg<LocalAttestationInput> fills this struct and the
  // directory's own input by position, not by name. Two neighbouring strings swapped here would
  // still compile and would exchange their values.
  std::string attesting_key_id;
  std::optional<std::string> attested_key_id;
  std::string attestation_type;
  std::optional<double> weight;
  std::optional<quarn::json::Timestamp> expires_at;
  quarn::json::Value attestation_envelope;
  std::vector<std::string> subject_key_ids;
  // The scope an attestation gets when the caller names none.
  std::string cohort_scope = "self";
};
}  // namespace quarn::ffi::capsules::wire

template <>
struct quarn::json::Describe<quarn::ffi::capsules::wire::LocalAttestationIn> {
  using T = quarn::ffi::capsules::wire::LocalAttestationIn;
  static constexpr auto def = json::record<T>(
      "LocalAttestationInput", json::field("attesting_key_id", &T::attesting_key_id),
      json::field("attested_key_id", &T::attested_key_id), json::field("attestation_type", &T::attestation_type),
      json::field("weight", &T::weight), json::field("expires_at", &T::expires_at),
      json::field("attestation_envelope", &T::attestation_envelope),
      json::field("subject_key_ids", &T::subject_key_ids, json::kDefault),
      json::field("cohort_scope", &T::cohort_scope, json::kDefault));
};

namespace quarn::ffi::capsules {
namespace {

using federation::FederationDirectory;
using federation::FederationError;

// ---- how one type reads and writes --------------------------------------------------------------

// The records' own declarations (json::Codec) unless a specialisation below says otherwise.
template <class T>
struct Arg {
  // Reached for a type with no specialisation below. A specialisation has to be declared before
  // make_table instantiates the slots, since by then the compiler has already settled on this
  // general form for the type.
  static bool read(json::Reader& r, T& out) { return json::Codec<T>::read(r, out); }
  static void write(std::string& out, const T& v) { json::Codec<T>::write(out, v); }
};

// Goes through Arg<T> for the inner value rather than Codec's own handling of optionals, so a
// special form still applies inside. An optional Timestamp, for example, is cut to microseconds
// like a plain one.
template <class T>
struct Arg<std::optional<T>> {
  static bool read(json::Reader& r, std::optional<T>& out) {
    if (r.try_null()) {
      out.reset();
      return true;
    }
    // T is built empty and then read in place, so it must be default constructible. If the read
    // fails, out keeps a half-read value; that does no harm because the failure ends the whole
    // call before the operation runs.
    out.emplace();
    return Arg<T>::read(r, *out);
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "null";
      return;
    }
    Arg<T>::write(out, *v);
  }
};

template <class T>
struct Arg<std::vector<T>> {
  // Elements are appended, so out has to come in empty, as a freshly built argument does. After a
  // failure it holds the elements read so far, and the caller drops them with the rest of the
  // call.
  static bool read(json::Reader& r, std::vector<T>& out) {
    if (r.peek() != json::Token::Array) return r.fail_invalid_type("a sequence");
    if (!r.enter_array()) return false;
    bool first = true;
    for (;;) {
      // The reader answers in three ways: negative for an error it has recorded, zero at the
      // closing bracket, positive when an element follows.
      const int next = r.next_element(first);
      if (next < 0) return false;
      if (next == 0) return true;
      out.emplace_back();
      if (!Arg<T>::read(r, out.back())) return false;
    }
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The comma goes before each element but the first, so an empty vector gives [] and two
      // elements give [a,b].
      if (i) out.push_back(',');
      Arg<T>::write(out, v[i]);
    }
    out.push_back(']');
  }
};

// Bytes that name something (a goal id, a witness root) travel as text: hex digits for a root, the
// hyphenated UUID form for a goal id (any standard UUID form is read).
template <std::size_t N>
bool read_hex(json::Reader& r, std::array<std::uint8_t, N>& out, std::string_view expecting) {
  // The text is taken whole and decoded afterwards. `expecting` serves both errors, the wrong JSON
  // type and the wrong content, so the caller reads the same description in either case.
  std::string text;
  if (!r.read_string(text, expecting)) return false;
  auto bytes = crypto::hex_decode(text);
  // Valid hex of the wrong length is refused too, since the copy below fills out only when there
  // are exactly N bytes. For a root N is 32, so 62 digits decode to 31 bytes and fail here.
  if (!bytes || bytes->size() != N) return r.fail(std::string("invalid value: expected ") + std::string(expecting));
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

template <>
struct Arg<federation::Uuid> {
  static bool read(json::Reader& r, federation::Uuid& out) {
    std::string text;
    if (!r.read_string(text, "a UUID text")) return false;
    // Brings the accepted spellings to one form first, so what remains is to drop the hyphens and
    // decode the digits.
    auto normal = federation::rows::normalize_uuid_text(text);
    if (!normal) return r.fail("invalid value: expected a UUID text");
    std::string digits;
    for (char c : *normal)
      if (c != '-') digits.push_back(c);
    auto bytes = crypto::hex_decode(digits);
    // The size check guards the copy: 32 digits give the 16 bytes of a UUID, and any other count
    // is refused before out is touched.
    if (!bytes || bytes->size() != out.size()) return r.fail("invalid value: expected a UUID text");
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
  }
  static void write(std::string& out, const federation::Uuid& v) {
    const std::string hex = crypto::hex_encode(v);
    // Cuts the 32 digits at 8, 12, 16 and 20 into groups of 8, 4, 4, 4 and 12, which with four
    // hyphens makes 36 characters.
    std::string text = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                       hex.substr(16, 4) + "-" + hex.substr(20);
    json::write_string(out, text);
  }
};

using Root = std::array<std::uint8_t, 32>;
// Root is an alias, not a type of its own, so each std::array of 32 bytes that passes through Arg
// takes this hex form, whatever it stands for.
template <>
struct Arg<Root> {
  static bool read(json::Reader& r, Root& out) { return read_hex(r, out, "64 hex digits"); }
  static void write(std::string& out, const Root& v) { json::write_string(out, crypto::hex_encode(v)); }
};

// Members written in order, for the few records whose fields need Arg's forms.
struct ObjectOut {
  // Held by reference, so the string must outlive this object. The constructor writes the opening
  // brace but nothing writes the closing one by itself: a chain that does not end in close()
  // leaves broken JSON.
  std::string& out;
  bool first = true;
  explicit ObjectOut(std::string& o) : out(o) { out.push_back('{'); }
  template <class T>
  ObjectOut& member(std::string_view name, const T& v) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, name);
    out.push_back(':');
    // Values go out through Arg, so nested vectors, roots and records keep their special forms. T
    // is deduced from the value, which is why callers wrap literals in std::string.
    Arg<T>::write(out, v);
    return *this;
  }
  void close() { out.push_back('}'); }
};

// Reads an object member by member into the fields `read_member` knows; every member of `required`
// must appear. Unknown members are refused, so a misspelt field is not silently left at its default.
template <class F>
bool read_object(json::Reader& r, std::string_view what, std::initializer_list<std::string_view> required,
                 F&& read_member) {
  // read_member gets a member's name and must consume its value from r. It returns 1 when it did,
  // 0 for a name it does not know, and a negative number when the read failed and r already holds
  // the error.
  if (r.peek() != json::Token::Object) return r.fail_invalid_type(what);
  if (!r.enter_object()) return false;
  std::vector<std::string> seen;
  bool first = true;
  std::string scratch;
  for (;;) {
    std::string_view key;
    const int next = r.next_key(first, key, scratch);
    if (next < 0) return false;
    if (next == 0) break;
    // The key is a view that may point into scratch or the reader's text, so it is copied before
    // read_member moves the reader on.
    std::string name(key);
    const int got = read_member(name);
    if (got < 0) return false;
    // The unknown member's value has not been consumed at this point, so reading cannot go on; the
    // whole object is refused.
    if (got == 0) return r.fail("unknown field `" + name + "`");
    seen.push_back(std::move(name));
  }
  // Checked only after the closing brace, so members may come in any order. The first gap in the
  // order of `required` is the one reported: with peer_id and epoch_id both absent, the message
  // names peer_id.
  for (std::string_view need : required) {
    if (std::find(seen.begin(), seen.end(), need) == seen.end()) {
      return r.fail("missing field `" + std::string(need) + "`");
    }
  }
  return true;
}

// Turns Arg's true or false into the codes read_object expects. It does not return 0, because that
// would report a member that was found but malformed as an unknown field.
template <class T>
int member_into(json::Reader& r, T& field) {
  return Arg<T>::read(r, field) ? 1 : -1;
}

template <>
struct Arg<federation::WholenessWitness> {
  using T = federation::WholenessWitness;
  // The names stand in three places that must agree: the required list, the chain of comparisons
  // and write(). A member added to the list alone could never be satisfied, since its name would
  // be refused as unknown.
  static bool read(json::Reader& r, T& w) {
    return read_object(r, "struct WholenessWitness",
                       {"peer_id", "epoch_id", "merkle_root", "leaf_count", "claim_namespaces", "observed_at_unix_ms",
                        "witness_version"},
                       [&](const std::string& k) -> int {
                         if (k == "peer_id") return member_into(r, w.peer_id);
                         if (k == "epoch_id") return member_into(r, w.epoch_id);
                         if (k == "merkle_root") return member_into(r, w.merkle_root);
                         if (k == "leaf_count") return member_into(r, w.leaf_count);
                         if (k == "claim_namespaces") return member_into(r, w.claim_namespaces);
                         if (k == "observed_at_unix_ms") return member_into(r, w.observed_at_unix_ms);
                         if (k == "witness_version") return member_into(r, w.witness_version);
                         return 0;
                       });
  }
  static void write(std::string& out, const T& w) {
    ObjectOut(out)
        .member("peer_id", w.peer_id)
        .member("epoch_id", w.epoch_id)
        .member("merkle_root", w.merkle_root)
        .member("leaf_count", w.leaf_count)
        .member("claim_namespaces", w.claim_namespaces)
        .member("observed_at_unix_ms", w.observed_at_unix_ms)
        .member("witness_version", w.witness_version)
        .close();
  }
};

template <>
struct Arg<federation::WitnessEquivocation> {
  using T = federation::WitnessEquivocation;
  // Both roots pass through Arg<Root>, so conflicting roots are exchanged as hex text and can be
  // compared by eye with the merkle_root of a witness.
  static bool read(json::Reader& r, T& e) {
    return read_object(r, "struct WitnessEquivocation", {"peer_id", "epoch_id", "claim_namespaces", "root_a", "root_b"},
                       [&](const std::string& k) -> int {
                         if (k == "peer_id") return member_into(r, e.peer_id);
                         if (k == "epoch_id") return member_into(r, e.epoch_id);
                         if (k == "claim_namespaces") return member_into(r, e.claim_namespaces);
                         if (k == "root_a") return member_into(r, e.root_a);
                         if (k == "root_b") return member_into(r, e.root_b);
                         return 0;
                       });
  }
  static void write(std::string& out, const T& e) {
    ObjectOut(out)
        .member("peer_id", e.peer_id)
        .member("epoch_id", e.epoch_id)
        .member("claim_namespaces", e.claim_namespaces)
        .member("root_a", e.root_a)
        .member("root_b", e.root_b)
        .close();
  }
};

// A verdict is answered, never passed in: {"verdict": "consistent" | "varying_roots"} or
// {"verdict": "equivocated", "equivocations": [...]}.
template <>
struct Arg<federation::WitnessEquivocationVerdict> {
  using T = federation::WitnessEquivocationVerdict;
  static bool read(json::Reader& r, T&) { return r.fail("a witness verdict is not an argument"); }
  static void write(std::string& out, const T& v) {
    ObjectOut o(out);
    if (std::holds_alternative<federation::WitnessConsistent>(v)) {
      // Wrapped in std::string because a bare literal would make member deduce a character array
      // of 11 elements, for which there is no Arg form.
      o.member("verdict", std::string("consistent"));
    } else if (std::holds_alternative<federation::WitnessVaryingRoots>(v)) {
      o.member("verdict", std::string("varying_roots"));
    } else {
      // This branch takes whatever the two tests above did not. If the variant gains another
      // alternative, std::get throws here, and inside a slot call that ends the process, so a new
      // alternative needs its own branch.
      o.member("verdict", std::string("equivocated"))
          .member("equivocations", std::get<std::vector<federation::WitnessEquivocation>>(v));
    }
    o.close();
  }
};

template <>
struct Arg<federation::LocalAttestationInput> {
  using T = federation::LocalAttestationInput;
  static bool read(json::Reader& r, T& out) {
    // Read through the local twin because the input's own JSON declaration is out of reach here.
    // Defaults such as the "self" scope come from the twin and are then moved across.
    wire::LocalAttestationIn in;
    if (!json::Codec<wire::LocalAttestationIn>::read(r, in)) return false;
    // Positional initialisation: the values must follow the member order of LocalAttestationInput.
    out = T{std::move(in.attesting_key_id), std::move(in.attested_key_id), std::move(in.attestation_type), in.weight,
            in.expires_at,  std::move(in.attestation_envelope), std::move(in.subject_key_ids),
            std::move(in.cohort_scope)};
    return true;
  }
  static void write(std::string& out, const T& v) {
    json::Codec<wire::LocalAttestationIn>::write(
        out, wire::LocalAttestationIn{v.attesting_key_id, v.attested_key_id, v.attestation_type, v.weight,
                                      v.expires_at, v.attestation_envelope, v.subject_key_ids, v.cohort_scope});
  }
};

// An instant given as an argument is cut to whole microseconds, as every time entering the system
// is, before any operation compares, signs or stores it.
template <>
struct Arg<json::Timestamp> {
  static bool read(json::Reader& r, json::Timestamp& out) {
    if (!json::Codec<json::Timestamp>::read(r, out)) return false;
    // Cuts rather than rounds: .1234567 seconds becomes .123456. Doing it here means the operation
    // receives a value that compares equal to the same instant once stored in microseconds.
    out = out.truncated_to_micros();
    return true;
  }
  static void write(std::string& out, const json::Timestamp& v) { json::Codec<json::Timestamp>::write(out, v); }
};

// Goals keep the reader and writer of the goal methods, so a goal reads alike on every path.
template <>
struct Arg<federation::Goal> {
  static bool read(json::Reader& r, federation::Goal& out) {
    // goal_from_json takes text, so the value is first read generically, which also leaves r just
    // past it, and then written out again for the goal parser.
    json::Value v;
    if (!r.read_value(v)) return false;
    auto goal = federation::goal_from_json(json::to_text(v));
    // The goal parser's reason is handed to the reader, so it reaches the sibling by the same
    // route as any other bad argument.
    if (!goal) return r.fail(goal.error().reason);
    out = std::move(*goal);
    return true;
  }
  static void write(std::string& out, const federation::Goal& g) { federation::write_goal(out, g); }
};

template <>
struct Arg<federation::GoalsFilter> {
  static bool read(json::Reader& r, federation::GoalsFilter& out) {
    json::Value v;
    if (!r.read_value(v)) return false;
    // The same detour as for Goal: the filter keeps its own parser, and that parser's message
    // becomes the reader's error.
    auto filter = federation::goals_filter_from_json(json::to_text(v));
    if (!filter) return r.fail(filter.error().message);
    out = std::move(*filter);
    return true;
  }
  static void write(std::string& out, const federation::GoalsFilter&) { out += "null"; }
};

// ---- parameters: what a call owns while the operation borrows it ------------------------------

template <class P>
struct Held {
  using type = std::remove_cvref_t<P>;
  // Returns an lvalue, so a parameter taken by value is copied from h and one taken by reference
  // binds to it. Held is chosen by the parameter type exactly as the signature spells it,
  // references and const included.
  static type& view(type& h) { return h; }
};
template <>
struct Held<std::string_view> {
  using type = std::string;
  // The string keeps the decoded text alive; the view is good only while the call's tuple exists,
  // so an operation must not keep it after returning.
  static std::string_view view(const type& h) { return h; }
};
template <>
struct Held<std::optional<std::string_view>> {
  using type = std::optional<std::string>;
  static std::optional<std::string_view> view(const type& h) {
    return h ? std::optional<std::string_view>(*h) : std::nullopt;
  }
};
template <class T>
struct Held<std::span<const T>> {
  using type = std::vector<T>;
  static std::span<const T> view(const type& h) { return h; }
};
template <class T>
struct Held<std::optional<std::span<const T>>> {
  using type = std::optional<std::vector<T>>;
  static std::optional<std::span<const T>> view(const type& h) {
    // Keeps absent and empty apart: null gives nullopt, while [] gives a span of no elements. An
    // operation may treat the first as no restriction and the second as an empty set.
    return h ? std::optional<std::span<const T>>(std::span<const T>(*h)) : std::nullopt;
  }
};
template <>
struct Held<const json::Value&> {
  using type = json::Value;
  static const json::Value& view(const type& h) { return h; }
};

// A directory reference is the address of a shared_ptr owning one count.
using DirectoryRef = std::shared_ptr<FederationDirectory>;

// What a capsule (and each clone a sibling makes of it) holds: the directory and a hold on the
// engine's backend, so the directory stays usable after the engine's close(). The last hold given
// back for a closed engine closes its database, which waits for the connection: release it without
// the interpreter lock.
struct HeldDirectory {
  // Stands first, at the object's own address, which is where deref in capsules.hpp looks for a
  // shared_ptr.
  DirectoryRef dir;
  engine::BackendDispatch backend;
  // Each constructed object takes one hold on the backend, and its destructor gives exactly one
  // back.
  HeldDirectory(DirectoryRef d, engine::BackendDispatch b) : dir(std::move(d)), backend(std::move(b)) {
    engine::hold_backend(backend);
  }
  // Delegates so that a copy takes its own hold. A memberwise copy would take none, yet its
  // destructor would still release one, and the backend could close under the other holders.
  HeldDirectory(const HeldDirectory& o) : HeldDirectory(o.dir, o.backend) {}
  // Assignment would replace `backend` without giving back the hold on the old one.
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  ~HeldDirectory() { engine::release_backend_hold(backend); }
};

void fill(quarn_buffer* out, const std::string& text) {
  // Asks for at least one byte, because malloc(0) may return null and would then look like a
  // failed allocation. It has to be malloc, as directory_buffer_free ends with free. No
  // terminating zero is added, so readers must go by len.
  out->data = static_cast<std::uint8_t*>(std::malloc(text.size() ? text.size() : 1));
  if (!out->data) std::abort();
  if (!text.empty()) std::memcpy(out->data, text.data(), text.size());
  out->len = text.size();
}

// Writes the error as an object, for example
// {"kind":"federation_invalid_argument","message":"invalid argument: no directory"}, and returns
// the failure status so that callers can return its result directly.
int32_t failed(quarn_buffer* out, std::string_view kind, std::string_view message) {
  std::string text;
  ObjectOut(text).member("kind", std::string(kind)).member("message", std::string(message)).close();
  fill(out, text);
  return QUARN_DIRECTORY_FAILED;
}

template <class... H, std::size_t... I>
bool read_arguments(json::Reader& r, std::tuple<H...>& held, std::index_sequence<I...>) {
  // The array must match the operation's parameters one for one. An operation without parameters
  // still needs [], since empty text is not an array.
  if (r.peek() != json::Token::Array) return r.fail_invalid_type("an array of the operation's arguments");
  if (!r.enter_array()) return false;
  bool first = true;
  std::size_t index = 0;
  auto one = [&](auto& slot) {
    const int next = r.next_element(first);
    if (next < 0) return false;
    if (next == 0) {
      // index is the number of arguments already read: when an operation with three parameters
      // gets one, it is 1 and the expected length 3. An optional parameter therefore has to be
      // passed as null, not left off.
      return r.fail_invalid_length(index, "an array of " + std::to_string(sizeof...(H)) + " arguments");
    }
    ++index;
    return Arg<std::remove_cvref_t<decltype(slot)>>::read(r, slot);
  };
  // The && fold runs from left to right and stops at the first failure, so elements are matched to
  // parameters in declaration order and the reader keeps the first error.
  if (!(one(std::get<I>(held)) && ...)) return false;
  // Asks once more after the last parameter, both to step over the closing bracket and to refuse
  // surplus arguments.
  const int rest = r.next_element(first);
  if (rest < 0) return false;
  if (rest != 0) return r.fail("invalid length: more than " + std::to_string(sizeof...(H)) + " arguments");
  return r.finish();
}

// Left undefined, so a slot whose method does not fit the form below, a const one for instance,
// fails to compile. Method is a template argument, which gives each operation its own plain
// function to put in the table.
template <class M, M Method>
struct Slot;

template <class R, class... P, R (FederationDirectory::*Method)(P...)>
struct Slot<R (FederationDirectory::*)(P...), Method> {
  // Overwrites *out without freeing what it held. After that each return, success or failure,
  // leaves an allocated buffer there, which the caller gives back through the table's buffer_free.
  static int32_t call(quarn_ref object, const char* args, uint64_t len, quarn_buffer* out) noexcept {
    if (!out) return QUARN_DIRECTORY_FAILED;
    *out = quarn_buffer{nullptr, 0};
    // Nothing may unwind into C: a failure here cannot be reported, so it ends the process.
    try {
      if (!object) return failed(out, "federation_invalid_argument", "invalid argument: no directory");
      // Owns the decoded arguments for the whole call. The views and spans passed to the operation
      // point into it, so it must outlive both the call and the writing of the result.
      std::tuple<typename Held<P>::type...> held;
      // A null args counts as empty text whatever len says, and is then refused as not being an
      // array.
      json::Reader reader(std::string_view(args ? args : "", args ? len : 0));
      if (!read_arguments(reader, held, std::index_sequence_for<P...>{})) {
        return failed(out, "federation_invalid_argument", "invalid argument: " + reader.error().message());
      }
      // The object must be one made by make_federation_directory or directory_clone, because the
      // cast takes its type on faith.
      FederationDirectory& dir = *static_cast<HeldDirectory*>(object)->dir;
      // Pairs each held value with its parameter by position and lets Held<P>::view turn it into
      // what the signature wants.
      R result = std::apply([&](auto&... h) { return (dir.*Method)(Held<P>::view(h)...); }, held);
      // An operation's own error keeps its token as the kind, so a sibling can tell it from other
      // failures without parsing the message.
      if (!result) return failed(out, result.error().token(), result.error().display());
      std::string text;
      // An operation without a result answers null, so the buffer of a successful call is valid
      // JSON too. An empty optional result gives the same text.
      if constexpr (std::is_void_v<typename R::value_type>) {
        text = "null";
      } else {
        Arg<std::remove_cvref_t<typename R::value_type>>::write(text, *result);
      }
      fill(out, text);
      return QUARN_DIRECTORY_OK;
    } catch (...) {
      std::abort();
    }
  }
};

// Each clone is independent: it has its own count on the directory and its own hold on the
// backend, and needs its own directory_release.
quarn_ref directory_clone(quarn_ref o) { return new HeldDirectory(*static_cast<HeldDirectory*>(o)); }
void directory_release(quarn_ref o) { delete static_cast<HeldDirectory*>(o); }
// Frees the text, not the quarn_buffer itself, which belongs to the caller. Clearing the fields
// makes a second call on the same buffer harmless.
void directory_buffer_free(quarn_buffer* b) {
  if (!b) return;
  std::free(b->data);
  b->data = nullptr;
  b->len = 0;
}

// The header's fields are the slots of slots.def, by name and in slot order.
#define DIRECTORY_SLOT(slot, kind, ret, name, params)                                                  \
  static_assert(offsetof(quarn_federation_directory_ops, name) ==                                       \
                    QUARN_DIRECTORY_FIRST_SLOT_OFFSET + (slot) * sizeof(quarn_directory_slot),          \
                "capsules.h: slot " #slot " is not " #name);
// Entries declared this way take no place in the table, so they expand to nothing here and in
// make_table.
#define DIRECTORY_OPERATION(kind, ret, name, params)
#include "federation/directory/slots.def"
static_assert(offsetof(quarn_federation_directory_ops, put_public_key) == QUARN_DIRECTORY_FIRST_SLOT_OFFSET);
// The offset checks alone would miss a field added after the last slot; the total size catches it.
static_assert(sizeof(quarn_federation_directory_ops) ==
              QUARN_DIRECTORY_FIRST_SLOT_OFFSET + federation::kDirectorySlotCount * sizeof(quarn_directory_slot));
static_assert(QUARN_DIRECTORY_SLOT_COUNT == federation::kDirectorySlotCount);

// One table per backend kind. Both reach the operations through the interface, so a provided
// operation runs the same body on either; the kind tells the sibling which storage it talks to.
quarn_federation_directory_ops make_table(std::uint64_t kind) {
  quarn_federation_directory_ops t{};
  t.abi_version = QUARN_DIRECTORY_OPS_ABI_VERSION;
  t.backend_kind = kind;
  t.slot_count = federation::kDirectorySlotCount;
  t.clone = &directory_clone;
  t.release = &directory_release;
  t.buffer_free = &directory_buffer_free;
// The parameter `name` serves both as the table's field and as the method, so the two must be
// spelled alike. Taking the address with decltype also requires that a slot's method is not
// overloaded.
#define DIRECTORY_SLOT(slot, kind, ret, name, params) \
  t.name = &Slot<decltype(&FederationDirectory::name), &FederationDirectory::name>::call;
#define DIRECTORY_OPERATION(kind, ret, name, params)
#include "federation/directory/slots.def"
  return t;
}

// Both tables last as long as the module, so capsules can point to them without owning them.
const quarn_federation_directory_ops kSqliteTable = make_table(QUARN_BACKEND_SQLITE);
const quarn_federation_directory_ops kPostgresTable = make_table(QUARN_BACKEND_POSTGRES);

}  // namespace

const quarn_federation_directory_ops* federation_directory_ops(engine::BackendKind kind) {
  // Each kind other than Sqlite gets the Postgres table, so a third backend kind would need its
  // own table and branch here.
  return kind == engine::BackendKind::Sqlite ? &kSqliteTable : &kPostgresTable;
}

quarn_interface_ref* make_federation_directory(const engine::Engine& e) {
  const DirectoryRef& dir = federation::engine_directory(e);
  // calloc leaves any field not set below at zero, and pairs with the free in
  // release_federation_directory.
  auto* p = static_cast<quarn_interface_ref*>(std::calloc(1, sizeof(quarn_interface_ref)));
  if (!p) std::abort();
  // Copies the engine's shared_ptr and takes a backend hold, so the payload does not depend on the
  // Engine it was made from.
  p->object = new HeldDirectory(dir, e.backend());
  // Taken from the same backend the object holds, so the kind the table reports matches the
  // storage behind it.
  p->ops = federation_directory_ops(e.backend().kind);
  return p;
}

void release_federation_directory(quarn_interface_ref* p) {
  if (!p) return;
  // Goes first because the object is reached through p. The ops table is static and is not freed,
  // and clones a sibling made keep their own holds.
  directory_release(p->object);
  std::free(p);
}

}  // namespace quarn::ffi::capsules
