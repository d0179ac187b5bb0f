// The published meta-schemas, embedded at build time (see embed_metaschemas.py).
#pragma once

#include <cstddef>

namespace quarn::jsonschema::detail {

struct EmbeddedSchema {
  const char* uri;   // identifier without the empty fragment
  const char* text;  // the document as JSON text
};

extern const EmbeddedSchema kEmbeddedSchemas[];
extern const std::size_t kEmbeddedSchemaCount;

}  // namespace quarn::jsonschema::detail
