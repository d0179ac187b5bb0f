// Byte containers and secret hygiene.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory in a way the optimiser may not drop.
void secure_wipe(void* data, std::size_t size);

// An allocator that wipes every block before it goes back to the heap, so a vector that holds key
// material leaves nothing behind when it grows, shrinks or is destroyed.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Wipes a text that held secret material (a PEM private key, say) and empties it.
inline void secure_wipe(std::string& s) {
  secure_wipe(s.data(), s.size());
  s.clear();
}

// Bytes that are secret: wiped when released.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline SecretBytes to_secret(ByteView b) { return SecretBytes(b.begin(), b.end()); }
inline Bytes to_bytes(ByteView b) { return Bytes(b.begin(), b.end()); }
inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace quarn::crypto
