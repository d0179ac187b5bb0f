/*
 * Runs reads and writes of the features and classifications columns on whichever backend the
 * dispatch holds. with_dialect picks the dialect, and its FeatureSql steps carry the SQL. A read
 * goes in two steps, fetching the text and then decoding it, while a write turns the value into
 * text first or leaves that to the dialect. Nothing is kept between calls, and errors pass through
 * as the dialect worded them.
 */
#include "features/store.hpp"

#include <utility>

#include "features/dialect.hpp"

namespace quarn::features {

Result<std::optional<pipeline::Features>, std::string> read_features(const engine::BackendDispatch& b,
                                                                     std::string_view trace_id,
                                                                     std::string_view thought_id) {
  // The unnamed dialect argument only lets D be deduced. The return type is spelled out because
  // the branches return different types, which deduction would reject.
  return engine::with_dialect(
      b, [&]<class D>(D, typename D::Backend& backend) -> Result<std::optional<pipeline::Features>, std::string> {
        // The text is copied out under the connection (or client); the decode runs after it is given back.
        auto text = FeatureSql<D>::read(backend, trace_id, thought_id);
        if (!text) return fail(std::move(text.error()));
        // Two layers: the result says whether the query worked, the optional whether a row had the
        // column set. An unset column is a success without a record and never reaches the decoder.
        if (!*text) return std::optional<pipeline::Features>{};
        auto record = FeatureSql<D>::decode(**text);
        if (!record) return fail(std::move(record.error()));
        return std::optional<pipeline::Features>(std::move(*record));
      });
}

Result<void, std::string> write_features(const engine::BackendDispatch& b, std::string_view trace_id,
                                         std::string_view thought_id, const pipeline::Features& features) {
  return engine::with_dialect(b, [&]<class D>(D, typename D::Backend& backend) {
    return FeatureSql<D>::write(backend, trace_id, thought_id, features);
  });
}

Result<Classifications, std::string> read_classifications(const engine::BackendDispatch& b, std::string_view trace_id,
                                                          std::string_view thought_id) {
  return engine::with_dialect(b, [&]<class D>(D, typename D::Backend& backend) -> Result<Classifications, std::string> {
    // Copied out under the connection (or client); decoded after it is given back.
    auto text = FeatureSql<D>::read_classifications(backend, trace_id, thought_id);
    if (!text) return fail(std::move(text.error()));
    // Here an unset column becomes an empty document, so callers cannot tell it from a stored
    // empty one.
    if (!*text) return Classifications{};
    return FeatureSql<D>::decode_classifications(**text);
  });
}

Result<void, std::string> write_classifications(const engine::BackendDispatch& b, std::string_view trace_id,
                                                std::string_view thought_id, const Classifications& doc) {
  // One text for both backends: the document as get_classifications answers it.
  const std::string text = classifications_to_json(doc);
  // The text is built before the dispatch, so no connection is held while the document is
  // serialised.
  return engine::with_dialect(b, [&]<class D>(D, typename D::Backend& backend) {
    return FeatureSql<D>::write_classifications(backend, trace_id, thought_id, text);
  });
}

}  // namespace quarn::features
