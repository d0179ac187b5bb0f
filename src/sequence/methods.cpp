// Engine methods of the identity sequences.
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "sequence/store.hpp"

namespace quarn::ffi {

// The returned span points into the function's static array, so it stays valid after the return.
std::span<const MethodDef> sequence_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "next_sequence",
          "next_sequence($self, identity, stream)\n--\n\n"
          "Issue the next value of the durable counter of (identity, stream) and return it: 1 on the first call for "
          "a pair, then the previous value plus 1. The bump is one atomic statement, so every caller on the same "
          "database, in any engine or process, receives a distinct value and together they receive consecutive "
          "values. Raises Permanent for an empty identity or stream, and when the counter has reached "
          "9223372036854775807 (it is never issued twice).",
          params(str_arg("identity"), str_arg("stream")),
          [](engine::Engine& e, std::string_view identity, std::string_view stream)
              -> Result<std::uint64_t, PyErrRecord> {
            // The lambda takes `auto&` because the store's type depends on the backend's dialect.
            // table_store_answer turns the TableStoreError into the PyErrRecord this method
            // declares. With a stored counter of 4 the call returns 5.
            return table_store_answer(engine::with_store<sequence::Store>(
                e.backend(), [&](auto& s) { return s.next(identity, stream); }));
          }),
      engine_method<kStorageCall>(
          "peek_sequence",
          "peek_sequence($self, identity, stream)\n--\n\n"
          "Return the last value issued by next_sequence for (identity, stream), or 0 when none was issued. Reads "
          "only: the counter and its row are left as they are.",
          params(str_arg("identity"), str_arg("stream")),
          [](engine::Engine& e, std::string_view identity, std::string_view stream)
              -> Result<std::uint64_t, PyErrRecord> {
            // The 0 for a pair without a row cannot be mistaken for an issued value, since issuing
            // starts at 1. Nothing is reserved: another caller may draw the next value right after
            // this read.
            return table_store_answer(engine::with_store<sequence::Store>(
                e.backend(), [&](auto& s) { return s.peek(identity, stream); }));
          }),
  };
  return k;
}

// Passes the function itself, not its span, so this line does not need the table to be built yet.
const EngineMethodTables kRegistered{"sequence", "occurrences, sequences, locks and scheduled tasks", sequence_methods};

}  // namespace quarn::ffi
