// A column read of a blob or stream row on PostgreSQL: the client's failure becomes blob_backend
// "decode column {}: {}" (the column's name, the client's text).
#pragma once

#include <string_view>
#include <utility>

#include "errors/blob.hpp"
#include "store/postgres/client.hpp"
#include "util/fmt.hpp"

namespace quarn::blobs {

template <class T>
Result<T, errors::BlobError> pg_column(Result<T, store::pg::PgError>&& r, std::string_view name) {
  if (!r) return fail(errors::BlobError::backend(fmt::fill("decode column {}: {}", name, r.error().display)));
  return std::move(*r);
}

}  // namespace quarn::blobs
