#include "features/store.hpp"

#include <utility>

#include "features/dialect.hpp"

namespace quarn::features {

Result<std::optional<pipeline::Features>, std::string> read_features(const engine::BackendDispatch& b,
                                                                     std::string_view trace_id,
                                                                     std::string_view thought_id) {
  return engine::with_dialect(
      b, [&]<class D>(D, typename D::Backend& backend) -> Result<std::optional<pipeline::Features>, std::string> {
        // The text is copied out under the connection (or client); the decode runs after it is given back.
        auto text = FeatureSql<D>::read(backend, trace_id, thought_id);
        if (!text) return fail(std::move(text.error()));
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

}  // namespace quarn::features
