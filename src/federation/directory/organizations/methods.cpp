// Engine methods of organizations, memberships and partner records: the admissions, the histories
// and the paged listings, each through the engine's directory.
#include "federation/directory/backends.hpp"
#include "federation/directory/organizations/organizations.hpp"
#include "federation/directory/organizations/reading_forms.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"

namespace quarn::ffi {
namespace {

namespace fed = quarn::federation;
namespace orgs = quarn::federation::organizations;
using Text = Result<std::string, PyErrRecord>;
using None = Result<std::monostate, PyErrRecord>;

// Used for arguments that do not parse. Refusals from the directory itself go through
// federation_error_to_pyerr instead, so the two kinds of failure stay apart for the caller.
PyErrRecord value_error(std::string text) { return PyErrRecord::make(PyExc::ValueError, std::move(text)); }

// Turns a JSON reader's result into one that carries a Python error. `what` names the argument in
// the message, so a broken key directory reads "key_directory JSON decode: " followed by the
// reader's own text.
template <class T>
Result<T, PyErrRecord> decoded(Result<T, json::Error> r, std::string_view what) {
  if (!r) return fail(value_error(std::string(what) + " JSON decode: " + r.error().message()));
  return std::move(*r);
}

// The key directory and root stewards of the organization roads, decoded in that order.
struct Authorities {
  // Owned here because the put methods only lend these two lists to the directory: the Authorities
  // value must live until the put call returns.
  std::vector<fed::ThresholdMember> key_directory;
  std::vector<std::string> root_stewards;
};
// Stops at the first failure: when both texts are malformed, the error names key_directory and
// root_stewards is never read.
Result<Authorities, PyErrRecord> authorities(std::string_view key_directory_json, std::string_view root_stewards_json) {
  auto directory = decoded(orgs::read_threshold_members(key_directory_json), "key_directory");
  if (!directory) return fail(std::move(directory.error()));
  auto roots = decoded(orgs::read_root_stewards(root_stewards_json), "root_stewards");
  if (!roots) return fail(std::move(roots.error()));
  return Authorities{std::move(*directory), std::move(*roots)};
}

// Success carries no detail, so a caller cannot tell a newly stored record from one that was
// already there. std::monostate is the value that stands for Python's None.
None admitted(fed::DirResult<void> r) {
  if (!r) return fail(federation_error_to_pyerr(std::move(r.error())));
  return std::monostate{};
}

// Row form of `listed`. The writer gets a span over `rows`, which is destroyed when this function
// returns, so `write` has to return text that it owns. The argument type, vector or string,
// selects between this overload and the text one below.
template <class T, class Write>
Text listed(fed::DirResult<std::vector<T>> rows, Write write) {
  if (!rows) return fail(federation_error_to_pyerr(std::move(rows.error())));
  return write(std::span<const T>(*rows));
}

// Absent and empty text both come back as an empty optional, meaning no lower bound. Text that
// does not parse becomes a ValueError prefixed with the argument's name.
Result<std::optional<fed::Timestamp>, PyErrRecord> since_of(std::optional<std::string_view> text) {
  auto since = orgs::parse_since(text);
  if (!since) return fail(value_error("since_rfc3339 parse: " + since.error()));
  return *since;
}

// One paged listing: the since bound, then the directory's page written by `write`.
// A page the directory already wrote as text.
template <class Write>
Text listed(fed::DirResult<std::string> text, Write write) {
  // Directory errors are mapped exactly as in the row form, so a listing fails the same way
  // whichever form its page arrives in.
  if (!text) return fail(federation_error_to_pyerr(std::move(text.error())));
  return write(std::move(*text));
}

// Shared by the `_since` listings. `list` chooses the directory call and `write` the output form;
// the result type of `list` then decides which `listed` overload runs. `limit` is passed on
// unchanged, with no cap or default applied here.
template <class List, class Write>
Text since_listing(engine::Engine& e, std::optional<std::string_view> since_text, std::uint32_t limit, List list,
                   Write write) {
  // The bound is parsed before the directory is asked for, so a malformed time is refused without
  // touching storage.
  auto since = since_of(since_text);
  if (!since) return fail(std::move(since.error()));
  // The handle is held in a local so that the reference given to `list` stays valid for the whole
  // call.
  auto dir = fed::engine_directory(e);
  return listed(list(*dir, *since, limit), write);
}

}  // namespace

// The table is a function-local static: it is built on the first call, and the returned span stays
// valid afterwards. In each entry the order of params must follow the lambda's parameters after
// the engine, and the text before `--` is the signature Python shows, so all three change
// together.
std::span<const MethodDef> organization_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "put_organization",
          "put_organization($self, signed_json, key_directory_json, root_stewards_json)\n--\n\n"
          "Admit a signed organization record (`SignedOrganization` JSON) whose author is signed into the key "
          "directory and holds org_admin authority (a root steward, or a chain of org_admin grants reaching "
          "one). Returns None, also when the attestation_id is already stored.",
          params(str_arg("signed_json"), str_arg("key_directory_json"), str_arg("root_stewards_json")),
          [](engine::Engine& e, std::string_view signed_json, std::string_view directory_json,
             std::string_view roots_json) -> None {
            // The record is decoded before the authorities, so with several malformed arguments
            // the error names the record. The directory is reached only once all three texts have
            // parsed.
            auto record = decoded(orgs::signed_organization_from_json(signed_json), "SignedOrganization");
            if (!record) return fail(std::move(record.error()));
            auto a = authorities(directory_json, roots_json);
            if (!a) return fail(std::move(a.error()));
            // The record is moved into the directory, while the key directory and root stewards
            // are only lent from `a`, which lives until the lambda returns.
            return admitted(fed::engine_directory(e)->put_organization(std::move(*record), a->key_directory,
                                                                       a->root_stewards));
          }),
      engine_method<kStorageCall>(
          "put_org_membership",
          "put_org_membership($self, signed_json, key_directory_json, root_stewards_json)\n--\n\n"
          "Admit a signed organization membership (`SignedOrgMembership` JSON) by an author with org_admin "
          "authority in its organization. Returns None, also when the attestation_id is already stored.",
          params(str_arg("signed_json"), str_arg("key_directory_json"), str_arg("root_stewards_json")),
          [](engine::Engine& e, std::string_view signed_json, std::string_view directory_json,
             std::string_view roots_json) -> None {
            // Takes the same steps as put_organization, with its own reader and error label. The
            // organization whose authority counts is the one in the record, which is why it is not
            // a separate argument.
            auto record = decoded(orgs::signed_org_membership_from_json(signed_json), "SignedOrgMembership");
            if (!record) return fail(std::move(record.error()));
            auto a = authorities(directory_json, roots_json);
            if (!a) return fail(std::move(a.error()));
            return admitted(fed::engine_directory(e)->put_org_membership(std::move(*record), a->key_directory,
                                                                         a->root_stewards));
          }),
      engine_method<kStorageCall>(
          "put_partner_record",
          "put_partner_record($self, signed_json, steward_roster_json)\n--\n\n"
          "Admit a partner record (`SignedPartnerRecord` JSON) endorsed by a quorum of founder stewards of the "
          "roster, with a revision above every stored revision of its licence. Returns None, also when the "
          "attestation_id is already stored.",
          params(str_arg("signed_json"), str_arg("steward_roster_json")),
          [](engine::Engine& e, std::string_view signed_json, std::string_view roster_json) -> None {
            // Partner records use neither a key directory nor root stewards: a single steward
            // roster takes the place of both, so `authorities` is not called.
            auto record = decoded(orgs::signed_partner_record_from_json(signed_json), "SignedPartnerRecord");
            if (!record) return fail(std::move(record.error()));
            // The roster has the same JSON form as a key directory and shares its reader. Only the
            // label differs, so that the error names the right argument.
            auto roster = decoded(orgs::read_threshold_members(roster_json), "steward_roster");
            if (!roster) return fail(std::move(roster.error()));
            return admitted(fed::engine_directory(e)->put_partner_record(std::move(*record), *roster));
          }),
      engine_method<kStorageCall>(
          "list_organizations_for",
          "list_organizations_for($self, org_id)\n--\n\n"
          "Every stored record of the organization, ascending attestation_id, as a compact JSON array.",
          params(str_arg("org_id")),
          [](engine::Engine& e, std::string_view org_id) -> Text {
            // This listing has no since bound and no limit, so it goes to `listed` directly and
            // holds all of the organization's rows in memory before writing them.
            return listed(fed::engine_directory(e)->list_organizations_for(org_id), orgs::organizations_to_json);
          }),
      engine_method<kStorageCall>(
          "list_org_memberships_for",
          "list_org_memberships_for($self, org_id)\n--\n\n"
          "Every stored membership of the organization, ascending attestation_id, as a compact JSON array.",
          params(str_arg("org_id")),
          [](engine::Engine& e, std::string_view org_id) -> Text {
            return listed(fed::engine_directory(e)->list_org_memberships_for(org_id), orgs::org_memberships_to_json);
          }),
      engine_method<kStorageCall>(
          "list_partner_records_for",
          "list_partner_records_for($self, license_id)\n--\n\n"
          "Every stored partner record of the licence, ascending attestation_id, as a compact JSON array.",
          params(str_arg("license_id")),
          [](engine::Engine& e, std::string_view license_id) -> Text {
            return listed(fed::engine_directory(e)->list_partner_records_for(license_id),
                          orgs::partner_records_to_json);
          }),
      engine_method<kStorageCall>(
          "list_organizations_since",
          "list_organizations_since($self, since_rfc3339, limit)\n--\n\nOrganization records.",
          params(nullable_str_arg("since_rfc3339"), int_arg<std::uint32_t>("limit")),
          [](engine::Engine& e, std::optional<std::string_view> since, std::uint32_t limit) -> Text {
            // `s` is the parsed optional bound, not the caller's text. The lambda exists because
            // since_listing needs something callable with the directory as its first argument.
            return since_listing(
                e, since, limit,
                [](fed::FederationDirectory& d, auto s, std::uint32_t n) { return d.list_organizations_since(s, n); },
                orgs::organizations_to_json);
          }),
      engine_method<kStorageCall>(
          "list_org_memberships_since",
          "list_org_memberships_since($self, since_rfc3339, limit)\n--\n\nOrganization memberships.",
          params(nullable_str_arg("since_rfc3339"), int_arg<std::uint32_t>("limit")),
          [](engine::Engine& e, std::optional<std::string_view> since, std::uint32_t limit) -> Text {
            // The directory writes this page's JSON while it reads the rows.
            return since_listing(
                e, since, limit,
                [](fed::FederationDirectory& d, auto s, std::uint32_t n) {
                  // Returns one string instead of rows, which selects the text overload of
                  // `listed`. The writer below therefore has nothing to format and hands the text
                  // on.
                  return d.list_org_memberships_since_json(s, n);
                },
                [](std::string text) { return text; });
          }),
      engine_method<kStorageCall>(
          "list_partner_records_since",
          "list_partner_records_since($self, since_rfc3339, limit)\n--\n\nPartner records.",
          params(nullable_str_arg("since_rfc3339"), int_arg<std::uint32_t>("limit")),
          [](engine::Engine& e, std::optional<std::string_view> since, std::uint32_t limit) -> Text {
            return since_listing(
                e, since, limit,
                [](fed::FederationDirectory& d, auto s, std::uint32_t n) { return d.list_partner_records_since(s, n); },
                orgs::partner_records_to_json);
          }),
      engine_method<kStorageCall>(
          "list_signed_partner_records_since",
          "list_signed_partner_records_since($self, since_rfc3339, limit)\n--\n\n"
          "Partner records with their steward signatures and threshold (`SignedPartnerRecord`).",
          params(nullable_str_arg("since_rfc3339"), int_arg<std::uint32_t>("limit")),
          [](engine::Engine& e, std::optional<std::string_view> since, std::uint32_t limit) -> Text {
            // Unlike list_partner_records_since, the rows here are whole SignedPartnerRecord
            // values, and their writer wraps each record together with its signatures and
            // threshold.
            return since_listing(
                e, since, limit,
                [](fed::FederationDirectory& d, auto s, std::uint32_t n) {
                  return d.list_signed_partner_records_since(s, n);
                },
                orgs::signed_partner_records_to_json);
          }),
  };
  return k;
}

// Receives the function and not its result, so the method table is still built only when
// organization_methods is called.
const EngineMethodTables kRegistered{"federation.directory.organizations", "organizations and partner records",
                                     organization_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Ties each JSON argument and result to the C++ type that describes it. Methods and arguments are
// matched by plain strings, so a rename in the table above must be repeated here by hand; the
// compiler does not compare them. Ids, the since bound and the limit have no entry because they
// are not JSON.
void federation_directory_organizations_shapes(MethodShapes& s) {
  using namespace federation::organizations;
  // The put methods have `takes` entries only, since they return None, and the listings have
  // `returns` entries only.
  s.takes<SignedOrganizationIn>("put_organization", "signed_json")
      .takes<SignedOrgMembershipIn>("put_org_membership", "signed_json")
      .takes<std::vector<fed::ThresholdMember>>("put_organization", "key_directory_json")
      .takes<std::vector<std::string>>("put_organization", "root_stewards_json")
      .takes<std::vector<fed::ThresholdMember>>("put_org_membership", "key_directory_json")
      .takes<std::vector<std::string>>("put_org_membership", "root_stewards_json")
      .takes<SignedPartnerRecordIn>("put_partner_record", "signed_json")
      .takes<std::vector<fed::ThresholdMember>>("put_partner_record", "steward_roster_json")
      // The listings write the stored records with the members the reading forms take (their
      // declarations share the records' names, so the forms describe both).
      .returns<std::vector<OrganizationIn>>("list_organizations_for")
      .returns<std::vector<OrgMembershipIn>>("list_org_memberships_for")
      .returns<std::vector<PartnerRecordIn>>("list_partner_records_for")
      .returns<std::vector<OrganizationIn>>("list_organizations_since")
      .returns<std::vector<OrgMembershipIn>>("list_org_memberships_since")
      .returns<std::vector<PartnerRecordIn>>("list_partner_records_since")
      .returns<std::vector<SignedPartnerRecordIn>>("list_signed_partner_records_since");
}
}  // namespace
// Uses the same module name as kRegistered above; keep the two strings equal.
const EngineShapeTables kShapes{"federation.directory.organizations", federation_directory_organizations_shapes};

}  // namespace quarn::ffi
