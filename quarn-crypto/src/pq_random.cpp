#include "pq_random.hpp"

#include <cstdlib>
#include <cstring>

#include "quarn/crypto/random.hpp"

namespace quarn::crypto::detail {

namespace {

struct Override {
  bool active = false;
  bool zeros = false;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
};

thread_local Override t_override;

}  // namespace

ScopedRandomOverride::ScopedRandomOverride(ByteView bytes) {
  t_override = Override{true, false, bytes.data(), bytes.size(), 0};
}

ScopedRandomOverride::ScopedRandomOverride(ZerosTag) { t_override = Override{true, true, nullptr, 0, 0}; }

ScopedRandomOverride ScopedRandomOverride::zeros() { return ScopedRandomOverride(ZerosTag{}); }

ScopedRandomOverride::~ScopedRandomOverride() { t_override = Override{}; }

std::size_t ScopedRandomOverride::consumed() const { return t_override.pos; }

}  // namespace quarn::crypto::detail

// The randombytes() of the PQClean sources (their header maps the name to PQCLEAN_randombytes).
extern "C" int PQCLEAN_randombytes(std::uint8_t* output, std::size_t n) {
  using quarn::crypto::detail::t_override;
  if (t_override.active) {
    if (t_override.zeros) {
      std::memset(output, 0, n);
      t_override.pos += n;
      return 0;
    }
    // Serving fewer bytes than drawn would silently weaken a key: treat it as the bug it is.
    if (n > t_override.size - t_override.pos) std::abort();
    std::memcpy(output, t_override.data + t_override.pos, n);
    t_override.pos += n;
    return 0;
  }
  // The callers ignore the result, so a draw that fails must not return predictable bytes.
  if (!quarn::crypto::random_fill(std::span<std::uint8_t>(output, n))) std::abort();
  return 0;
}
