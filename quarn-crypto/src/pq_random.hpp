// The random source that the post-quantum code draws from, private to quarn-crypto.
//
// The PQClean code calls randombytes() for key generation and signing randomness. On this thread,
// while a ScopedRandomOverride lives, those calls are served from the given bytes (a seed) or as
// zeros (deterministic signing) instead of the OS source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarn/crypto/bytes.hpp"

namespace quarn::crypto::detail {

class ScopedRandomOverride {
 public:
  // Serve exactly these bytes, in order; drawing more than given aborts the process.
  explicit ScopedRandomOverride(ByteView bytes);
  // Serve zeros.
  static ScopedRandomOverride zeros();
  ~ScopedRandomOverride();
  ScopedRandomOverride(const ScopedRandomOverride&) = delete;
  ScopedRandomOverride& operator=(const ScopedRandomOverride&) = delete;

  // Bytes served so far.
  std::size_t consumed() const;

 private:
  struct ZerosTag {};
  explicit ScopedRandomOverride(ZerosTag);
};

}  // namespace quarn::crypto::detail
