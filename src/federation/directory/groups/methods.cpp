// Engine methods of families and communities: registration and lookup, roster listings and adds,
// membership-revocation listings, and the active views of rosters and of a member's groups. Every
// answer is compact JSON in the records' declared member order.
#include <string>
#include <vector>

#include "federation/directory/directory.hpp"
#include "federation/records/family.hpp"
#include "federation/records/occurrence.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "json/record.hpp"

namespace quarn::ffi {

namespace fed = ::quarn::federation;
using errors::FederationError;

namespace {

// "[" + each element as `write` gives it, comma-separated + "]".
template <class T, class Write>
std::string json_array(const std::vector<T>& items, Write&& write) {
  // An empty vector skips the loop and gives "[]"; elements a and b give "[a,b]". Whatever write
  // returns is inserted unescaped, so it must itself be complete JSON.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += write(items[i]);
  }
  out += ']';
  return out;
}

// Uses the same serialiser as lookup_family_json, so a family has one form whether it is listed or
// looked up. The community version below pairs with lookup_community_json in the same way.
std::string family_array(const std::vector<fed::Family>& v) { return json_array(v, fed::family_serialize); }
std::string community_array(const std::vector<fed::Community>& v) { return json_array(v, fed::community_serialize); }

// A listing of the engine's directory written as a JSON array.
template <class Op, class Write>
Result<std::string, FederationError> listed(engine::Engine& e, std::string_view key, Op op, Write write) {
  // Common path of the listings: open the directory, run op for the key, and give the whole result
  // to write. The directory is held in a local so that it stays alive while op uses it.
  auto dir = fed::engine_directory(e);
  auto rows = op(*dir, key);
  // A failed read leaves before write runs, so the caller gets the error and no partial array. A
  // read that finds no rows is a success and still goes through write.
  if (!rows) return fail(std::move(rows.error()));
  return write(*rows);
}

// Turns caller text into a typed record. Malformed input becomes a Python ValueError instead of a
// federation error, and what names the payload in the message, which for "family" starts with
// "family decode: ".
template <class T>
Result<T, PyErrRecord> decoded(std::string_view what, std::string_view text) {
  auto v = json::decode<T>(text);
  if (!v) return fail(PyErrRecord::make(PyExc::ValueError, std::string(what) + " decode: " + v.error().message()));
  return std::move(*v);
}

}  // namespace

// Each entry ties a Python name, its docstring and its parameters to a lambda over the engine. The
// lambdas only decode, call the directory and serialise; the membership rules sit behind the
// directory. Those that only read return FederationError directly, while the two that take a JSON
// payload return PyErrRecord, since they can also fail in decoding.
std::span<const MethodDef> group_methods() {
  // Static because the returned span only points at the entries; a local array would be gone once
  // the function returned. Each docstring begins with a signature closed by "--" and a blank line,
  // the form CPython reads as a text signature, so its name and arguments should be kept in step
  // with the entry's own name and params.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "put_family_json",
          "put_family_json($self, payload_json)\n--\n\nRegister a family. `payload_json` is a JSON object with "
          "family_key_id, family_name, members (objects with key_id, joined_at, role), founded_at, "
          "consensus_protocol (\"founder_only\", \"unanimous\", \"majority\", \"quorum:N/M\", \"weighted:...\" or "
          "\"custom:...\"), consensus_protocol_entrenched and dizoziz_row_hash (recomputed on write).",
          params(str_arg("payload_json")),
          [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            // Decoding comes before the directory is opened, so malformed JSON is reported without
            // a storage call.
            auto family = decoded<fed::Family>("family", text);
            if (!family) return fail(std::move(family.error()));
            // The decoded record is handed over by move and must not be read afterwards.
            auto stored = fed::engine_directory(e)->put_family(std::move(*family));
            // The lambda's error type is PyErrRecord because of the decode step, so a federation
            // error has to be converted here by hand.
            if (!stored) return fail(federation_error_to_pyerr(std::move(stored.error())));
            return {};
          }),
      engine_method<kStorageCall>(
          "lookup_family_json",
          "lookup_family_json($self, family_key_id)\n--\n\nThe JSON Family object registered under "
          "`family_key_id`, or None.",
          params(key_id_arg("family_key_id")),
          [](engine::Engine& e, std::string_view key) -> Result<std::optional<std::string>, FederationError> {
            // Two layers are unwrapped in order: the outer result says whether the read worked,
            // the inner optional whether the family exists.
            auto found = fed::engine_directory(e)->lookup_family(key);
            if (!found) return fail(std::move(found.error()));
            // An unknown key is an ordinary answer: the empty optional is what the docstring calls
            // None, and no exception is raised for it.
            if (!*found) return std::optional<std::string>();
            return std::optional<std::string>(fed::family_serialize(**found));
          }),
      engine_method<kStorageCall>(
          "list_families_for_member_json",
          "list_families_for_member_json($self, member_identity_key_id)\n--\n\nEvery family whose roster names "
          "`member_identity_key_id` (removed members included), as a JSON array of Family objects in ascending "
          "family_key_id.",
          params(key_id_arg("member_identity_key_id")),
          [](engine::Engine& e, std::string_view key) {
            // The member function is wrapped in a lambda to fit the op(directory, key) call that
            // listed makes. The order of the array is the order of the rows from the directory, as
            // nothing is sorted here.
            return listed(
                e, key, [](fed::FederationDirectory& d, std::string_view k) { return d.list_families_for_member(k); },
                family_array);
          }),
      engine_method<kStorageCall>(
          "lookup_community_json",
          "lookup_community_json($self, community_key_id)\n--\n\nThe JSON Community object registered under "
          "`community_key_id`, or None.",
          params(key_id_arg("community_key_id")),
          [](engine::Engine& e, std::string_view key) -> Result<std::optional<std::string>, FederationError> {
            // Follows lookup_family_json step for step: a read error is passed on, a missing
            // community gives an empty optional, and only a found one is serialised.
            auto found = fed::engine_directory(e)->lookup_community(key);
            if (!found) return fail(std::move(found.error()));
            if (!*found) return std::optional<std::string>();
            return std::optional<std::string>(fed::community_serialize(**found));
          }),
      engine_method<kStorageCall>(
          "add_community_member",
          "add_community_member($self, community_key_id, member_json)\n--\n\nAppend a member (JSON object with "
          "key_id, joined_at and an optional role) to the community's roster. True when added, False when the roster "
          "already names its key_id.",
          params(key_id_arg("community_key_id"), str_arg("member_json")),
          [](engine::Engine& e, std::string_view key, std::string_view text) -> Result<bool, PyErrRecord> {
            // The label becomes part of the error text, so bad input here is reported as
            // "CommunityMember decode: " followed by the parser's message.
            auto member = decoded<fed::CommunityMember>("CommunityMember", text);
            if (!member) return fail(std::move(member.error()));
            // The key goes through as given, and only the member is decoded from JSON. The group
            // is read and changed behind this call, so the method holds no roster of its own that
            // could go stale.
            auto added = fed::engine_directory(e)->add_community_member(key, std::move(*member));
            if (!added) return fail(federation_error_to_pyerr(std::move(added.error())));
            // False means that the key was already listed, and is a normal return; failures have
            // left through the error path above. A caller can therefore repeat an add without
            // handling an exception for the duplicate.
            return *added;
          }),
      engine_method<kStorageCall>(
          "list_communities_for_member_json",
          "list_communities_for_member_json($self, member_identity_key_id)\n--\n\nEvery community whose roster "
          "names `member_identity_key_id` (removed members included), as a JSON array of Community objects in "
          "ascending community_key_id.",
          params(key_id_arg("member_identity_key_id")),
          [](engine::Engine& e, std::string_view key) {
            // Passes the whole rows to community_array, so each community is written in full with
            // its roster, not just its key id.
            return listed(
                e, key,
                [](fed::FederationDirectory& d, std::string_view k) { return d.list_communities_for_member(k); },
                community_array);
          }),
      engine_method<kStorageCall>(
          "list_family_membership_revocations_for_json",
          "list_family_membership_revocations_for_json($self, family_key_id)\n--\n\nAll of the family's membership "
          "revocations, the full history whatever their effective_at, as a JSON array in ascending "
          "removed_identity_key_id.",
          params(key_id_arg("family_key_id")),
          [](engine::Engine& e, std::string_view key) {
            // The writer is a generic lambda, so the row type is deduced from what the directory
            // returns. Query and serialiser must still agree: changing one to another record type
            // means changing the other.
            return listed(
                e, key,
                [](fed::FederationDirectory& d, std::string_view k) {
                  return d.list_family_membership_revocations_for(k);
                },
                [](const auto& rows) { return json_array(rows, fed::family_membership_revocation_to_json); });
          }),
      engine_method<kStorageCall>(
          "list_community_membership_revocations_for_json",
          "list_community_membership_revocations_for_json($self, community_key_id)\n--\n\nAll of the community's "
          "membership revocations, as list_family_membership_revocations_for_json does for a family.",
          params(key_id_arg("community_key_id")),
          [](engine::Engine& e, std::string_view key) {
            // Differs from the family listing only in the directory call and the serialiser, so a
            // change in how one answers usually belongs in both.
            return listed(
                e, key,
                [](fed::FederationDirectory& d, std::string_view k) {
                  return d.list_community_membership_revocations_for(k);
                },
                [](const auto& rows) { return json_array(rows, fed::community_membership_revocation_to_json); });
          }),
      engine_method<kStorageCall>(
          "active_family_members_json",
          "active_family_members_json($self, family_key_id)\n--\n\nThe active member roster of the family: its "
          "stored roster less the members whose removal has taken effect, as a JSON array of member records.",
          params(key_id_arg("family_key_id")),
          [](engine::Engine& e, std::string_view key) {
            // Writes the roster with members_to_json_text, the function that also produces the
            // text stored by a roster add, so active members appear in the same form as stored
            // ones. The generic lambda lets one spelling serve both member types.
            return listed(
                e, key, [](fed::FederationDirectory& d, std::string_view k) { return d.active_family_members(k); },
                [](const auto& members) { return fed::members_to_json_text(members); });
          }),
      engine_method<kStorageCall>(
          "active_community_members_json",
          "active_community_members_json($self, community_key_id)\n--\n\nThe active member roster of the community: "
          "the roster minus the effective membership revocations, as a JSON array of member records.",
          params(key_id_arg("community_key_id")),
          [](engine::Engine& e, std::string_view key) {
            // The directory applies the revocations; this layer writes out the members it receives
            // without a further check.
            return listed(
                e, key, [](fed::FederationDirectory& d, std::string_view k) { return d.active_community_members(k); },
                [](const auto& members) { return fed::members_to_json_text(members); });
          }),
      engine_method<kStorageCall>(
          "list_families_for_member_active_json",
          "list_families_for_member_active_json($self, member_identity_key_id)\n--\n\nThe families "
          "`member_identity_key_id` is an active member of now (on the roster, no removal in effect), as a JSON "
          "array of Family objects.",
          params(key_id_arg("member_identity_key_id")),
          [](engine::Engine& e, std::string_view key) {
            // Only the choice of families depends on active membership. Each chosen family is
            // serialised as the directory returns it, and its own member list is not narrowed
            // here.
            return listed(
                e, key,
                [](fed::FederationDirectory& d, std::string_view k) { return d.list_families_for_member_active(k); },
                family_array);
          }),
      engine_method<kStorageCall>(
          "list_communities_for_member_active_json",
          "list_communities_for_member_active_json($self, member_identity_key_id)\n--\n\nThe communities "
          "`member_identity_key_id` is an active member of now, as a JSON array of Community objects.",
          params(key_id_arg("member_identity_key_id")),
          [](engine::Engine& e, std::string_view key) {
            // No time is passed along, so the moment that counts as now is settled behind the
            // directory call and cannot be chosen by the caller.
            return listed(
                e, key,
                [](fed::FederationDirectory& d, std::string_view k) {
                  return d.list_communities_for_member_active(k);
                },
                community_array);
          }),
  };
  // The span takes its length from the array, so a new entry needs no count to be updated.
  return k;
}

// Receives the function rather than the table, so the static array is built when group_methods is
// first called.
const EngineMethodTables kRegistered{"federation.directory.groups", "families and communities", group_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Describes the payloads by record type, apart from the table above. The method and argument names
// are plain strings that must match the table's entries, and the compiler does not check that they
// do.
void federation_directory_groups_shapes(MethodShapes& s) {
  // put_family_json has only an input shape because it returns nothing, and add_community_member
  // has no return shape because its answer is a bool. For the two lookups the shape is that of a
  // found object; the None case is not expressed.
  s.takes<fed::Family>("put_family_json", "payload_json")
      .returns<fed::Family>("lookup_family_json")
      .returns<std::vector<fed::Family>>("list_families_for_member_json")
      .returns<fed::Community>("lookup_community_json")
      .takes<fed::CommunityMember>("add_community_member", "member_json")
      .returns<std::vector<fed::Community>>("list_communities_for_member_json")
      .returns<std::vector<fed::FamilyMembershipRevocation>>("list_family_membership_revocations_for_json")
      .returns<std::vector<fed::CommunityMembershipRevocation>>("list_community_membership_revocations_for_json")
      .returns<std::vector<fed::FamilyMember>>("active_family_members_json")
      .returns<std::vector<fed::CommunityMember>>("active_community_members_json")
      .returns<std::vector<fed::Family>>("list_families_for_member_active_json")
      .returns<std::vector<fed::Community>>("list_communities_for_member_active_json");
}
}  // namespace
// Uses the same group name as kRegistered, so a rename should change both strings together.
const EngineShapeTables kShapes{"federation.directory.groups", federation_directory_groups_shapes};

}  // namespace quarn::ffi
