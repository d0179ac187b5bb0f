// Fuzz target: the trace batch reader with its batch rules, and the single-trace reader.
//
// Invariants: a refusal is a SchemaError with a kind and a display text; an accepted batch written
// back with the batch writers reads as an equal batch that passes the rules again; the component
// rows' attempt index is read without failing hard; an accepted lone trace writes and reads back
// equal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "ingest/wire/batch.hpp"
#include "json/writer.hpp"

namespace ingest = quarn::ingest;
namespace json = quarn::json;
namespace verify = quarn::verify;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quarn::fuzz::as_text(data, size);

  auto batch = ingest::parse_batch_envelope(text);
  if (!batch) {
    FUZZ_CHECK(!batch.error().display().empty());
  } else {
    for (const auto& event : batch->events)
      for (const auto& component : event.trace.components) (void)ingest::read_attempt_index(component.data.object);
    auto value = ingest::batch_envelope_to_value(*batch);
    FUZZ_CHECK(value.has_value());
    const std::string written = json::to_text(*value);
    auto again = ingest::parse_batch_envelope(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *batch);
  }

  if (auto trace = verify::deserialize_complete_trace(text)) {
    auto value = ingest::complete_trace_to_value(*trace);
    FUZZ_CHECK(value.has_value());
    auto again = verify::deserialize_complete_trace(json::to_text(*value));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *trace);
  }
  return 0;
}
