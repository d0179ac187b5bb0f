// The round trip every signed federation record target checks: read the wrapper, write the record,
// wrap and read it again, compare, and hash both.
#pragma once

#include <string>
#include <string_view>

#include "fuzz_check.hpp"

namespace quarn::fuzz {

// `read` takes a whole wrapper text ({"<wrapper>": record}) and answers a Result of the signed
// type; `member` picks the record out of it; `write` and `row_hash` are the record's own.
template <class Read, class Signed, class Record, class Write, class RowHash>
void check_signed_record(std::string_view text, Read read, Record Signed::*member, std::string_view wrapper,
                         Write write, RowHash row_hash) {
  auto signed_record = read(text);
  if (!signed_record) {
    FUZZ_CHECK(!signed_record.error().message().empty());
    return;
  }
  const Record& record = (*signed_record).*member;
  const std::string written = write(record);
  auto again = read("{\"" + std::string(wrapper) + "\":" + written + "}");
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK((*again).*member == record);

  auto hash = row_hash(record);
  auto hash_again = row_hash((*again).*member);
  FUZZ_CHECK(hash.has_value() == hash_again.has_value());
  if (hash) {
    FUZZ_CHECK(hash->size() == 64);
    FUZZ_CHECK(*hash == *hash_again);
  }
}

}  // namespace quarn::fuzz
