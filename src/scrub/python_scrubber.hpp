// The bridge to a scrubber written in Python: the caller's callable, given to the Engine
// constructor, receives the batch as the host's json module reads it and returns
// (scrubbed batch, number of scrubbed fields).
//
// One round trip per batch: the batch is written as JSON text without the interpreter lock, then
// the lock is taken for the Python calls and for reading the answer back.
#pragma once

#include <memory>

#include "scrub/scrubber.hpp"

typedef struct _object PyObject;

namespace quarn::scrub {

class PythonScrubber final : public Scrubber {
 public:
  // Takes a new reference to `callable` (the interpreter lock must be held); the reference is
  // released, under the lock, when the last copy of the scrubber goes.
  explicit PythonScrubber(PyObject* callable);
  Result<std::uint64_t, errors::ScrubError> scrub(ingest::BatchEnvelope& batch) const override;

 private:
  std::shared_ptr<void> callable_;
};

}  // namespace quarn::scrub
