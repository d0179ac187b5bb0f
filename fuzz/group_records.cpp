// Fuzz target: the group and occurrence record readers: family and community member lists (text
// and value), families and communities, identity occurrences, platform attestations and TPM quotes.
//
// Each input is offered to every reader. Invariants: what a reader accepts, its writer writes in a
// form the same reader takes back as an equal record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "federation/records/family.hpp"
#include "federation/records/occurrence.hpp"
#include "federation/records/platform_attestation.hpp"
#include "fuzz_check.hpp"
#include "json/reader.hpp"

namespace fed = quarn::federation;
namespace json = quarn::json;

namespace {

template <class Member>
void check_members(const fed::ReadResult<std::vector<Member>>& members,
                   fed::ReadResult<std::vector<Member>> (*read)(std::string_view)) {
  if (!members) return;
  auto again = read(fed::members_to_json_text(*members));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *members);
}

// A family or community: its value form and its text form both read back as an equal group.
template <class Group>
void check_group(const json::Value& value, fed::ReadResult<Group> (*from_value)(json::Value),
                 json::Value (*to_value)(const Group&), std::string (*serialize)(const Group&),
                 fed::RowHash (*row_hash)(const Group&)) {
  auto group = from_value(value);
  if (!group) return;
  auto again = from_value(to_value(*group));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *group);
  auto text = json::parse(serialize(*group));
  FUZZ_CHECK(text.has_value());
  auto from_text = from_value(*text);
  FUZZ_CHECK(from_text.has_value() && *from_text == *group);
  (void)row_hash(*group);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quarn::fuzz::as_text(data, size);

  check_members(fed::family_members_from_json_text(text), &fed::family_members_from_json_text);
  check_members(fed::community_members_from_json_text(text), &fed::community_members_from_json_text);

  if (auto occurrence = fed::read_identity_occurrence(text)) {
    auto again = fed::read_identity_occurrence(fed::identity_occurrence_to_json(*occurrence));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *occurrence);
    (void)fed::identity_occurrence_row_hash(*occurrence);
  } else {
    FUZZ_CHECK(!occurrence.error().empty());
  }

  auto value = json::parse(text);
  if (!value) return 0;
  check_group<fed::Family>(*value, fed::family_from_value, fed::family_to_value, fed::family_serialize,
                           fed::family_row_hash);
  check_group<fed::Community>(*value, fed::community_from_value, fed::community_to_value, fed::community_serialize,
                              fed::community_row_hash);
  (void)fed::family_members_from_value(*value);
  (void)fed::community_members_from_value(*value);
  (void)fed::platform_attestation_from_value(*value);
  (void)fed::deserialize_tpm_quote_data(*value);
  return 0;
}
