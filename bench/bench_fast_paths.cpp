// The kept fast paths of the leaves beside the general path each is held to in the shadow-check
// build, in one run: the fast path's calls per second, the general path's, and the gain. Rounds of
// the two alternate (the side going first alternating), and each figure is the median of its
// rounds. A fast path whose gain falls below about 1.5x is a candidate for deletion (the comment
// on its chooser names the line here). Asserts nothing. The figures are meaningful only in a build
// without the shadow checks (the second line says which).
//
//   bench_fast_paths [rounds]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "build_type.hpp"
#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/encoding.hpp"
#include "util/shadow.hpp"
#include "util/uuid.hpp"

namespace {

// Seconds per call of `op`, over `calls` calls.
double per_call(int calls, const std::function<void()>& op) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) op();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void line(const char* name, int rounds, int calls, const std::function<void()>& fast,
          const std::function<void()>& general, const char* general_name) {
  fast();
  general();
  std::vector<double> f, g;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      f.push_back(per_call(calls, fast));
      g.push_back(per_call(calls, general));
    } else {
      g.push_back(per_call(calls, general));
      f.push_back(per_call(calls, fast));
    }
  }
  const double fm = median(f), gm = median(g);
  std::printf("%-36s fast %12.0f calls/s   general (%s) %12.0f calls/s   gain %.2fx\n", name, 1 / fm, general_name,
              1 / gm, gm / fm);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  quarn::bench_build::print_build_type("bench_fast_paths");
  std::printf("shadow checks: %s\n", quarn::shadow::kEnabled ? "on (figures not meaningful)" : "off");
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  volatile std::size_t sink = 0;

  const std::string kept = "0123abcd-ef45-4678-89ab-cdef01234567";
  line("parse_uuid, kept spelling", rounds, 200000,
       [&] { sink = sink + (*quarn::util::parse_uuid(kept))[3]; },
       [&] { sink = sink + (*quarn::util::parse_uuid_any(kept))[3]; }, "parse_uuid_any");

  for (const std::size_t size : {std::size_t{12}, std::size_t{64}, std::size_t{3309}}) {
    quarn::crypto::Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string name = "base64_encode (put_base64), " + std::to_string(size) + " bytes";
    const int calls = size > 1000 ? 20000 : 400000;
    line(name.c_str(), rounds, calls,
         [&] { sink = sink + quarn::crypto::base64_encode(data).size(); },
         [&] { sink = sink + quarn::crypto::base64_encode_by_bits(data).size(); }, "base64_encode_by_bits");
  }
  return sink == 42 ? 1 : 0;
}
