/*
 * Downloads attachments from a fake platform through the HTTP client and checks what the caller's
 * sink receives. The attachment is uploaded first, then each fetch blocks until its download ends,
 * with the sink adding every accepted chunk to a tally that the test reads afterwards.
 */
#include <gtest/gtest.h>

#include "support/digest.hpp"
#include "support/fake_platform.hpp"
#include "support/http.hpp"
#include "support/runtime.hpp"

namespace velmor::support::http {
namespace {

using namespace std::chrono_literals;

struct Collected {
  std::size_t chunks = 0;
  std::size_t largest = 0;
  std::uint64_t bytes = 0;
  Sha256 hash;
};

// Adds to `got` without resetting it, so each download needs a fresh tally. The sink holds `got`
// and `veto` by reference, which works because block_on returns only once the download is over.
Result<Response> fetch(const test::FakePlatform& platform, const std::string& id, Collected& got,
                       DownloadBounds bounds = {},
                       std::function<Status(std::string_view)> veto = {}) {
  Request request;
  request.url = platform.url() + "/runtime/v1/runs/r/attachments/" + id;
  Runtime runtime(2);
  DownloadSink sink{{}, [&](std::string_view chunk) -> Status {
                      // Asked before the tally, so a vetoed chunk is not counted.
                      if (veto) {
                        if (auto v = veto(chunk); !v) return v;
                      }
                      ++got.chunks;
                      got.largest = std::max(got.largest, chunk.size());
                      got.bytes += chunk.size();
                      got.hash.update(chunk);
                      return {};
                    }};
  return runtime.block_on(Client().download(std::move(request), std::move(sink), bounds));
}

TEST(HttpDownload, StreamsInBoundedChunksAndHonoursBounds) {
  test::FakePlatform platform;
  const std::size_t size = 3 * 1024 * 1024 + 17;
  std::string expected(size, '\0');
  // Must match the bytes the platform serves for this size, since the digests are compared: 3, 10,
  // 17 and so on, wrapping at index 36, where 255 % 251 gives 4.
  for (std::size_t i = 0; i < size; ++i) expected[i] = static_cast<char>((i * 7 + 3) % 251);
  ASSERT_EQ(test::simple_http(platform.port(), "PUT", "/__fake/attachments/big",
                              nlohmann::json{{"size", size}}.dump())
                .first,
            200);

  Collected whole;
  auto done = fetch(platform, "big", whole);
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(done->status, 200);
  EXPECT_TRUE(done->body.empty());
  EXPECT_EQ(whole.bytes, size);
  EXPECT_EQ(whole.hash.finish_hex(), sha256_hex(expected));
  // 48 chunks of 65,536 bytes hold 3,145,728, 17 short of the size, so this bound implies at least
  // 49 chunks.
  EXPECT_LE(whole.largest, 64u * 1024);
  EXPECT_GT(whole.chunks, 1u);

  // A declared length over the bound is refused before any body byte is handed over.
  Collected capped;
  // One byte below the attachment's size, the tightest bound that must refuse it.
  auto refused = fetch(platform, "big", capped, DownloadBounds{size - 1, 60s});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::transport);
  EXPECT_EQ(capped.bytes, 0u);

  // The sink's error ends the download and comes back unchanged.
  Collected vetoed;
  auto stopped =
      fetch(platform, "big", vetoed, {}, [](std::string_view) { return fail("enough"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().full(), "enough");

  // Another status: the head comes back, the body is not streamed.
  Collected none;
  auto missing = fetch(platform, "absent", none);
  // A 404 is still a response, so the result holds a value rather than an error.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(none.chunks, 0u);
}

}  // namespace
}  // namespace velmor::support::http
