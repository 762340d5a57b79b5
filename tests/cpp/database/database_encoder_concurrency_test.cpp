// Encoders swapped while other threads add and query by text: every call
// finishes with the encoder it began with, and nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_encoders.hpp"
#include "test_util.hpp"
#include "zel/database.hpp"

namespace zel {
namespace {

using testing::FakeTextEncoder;

TEST(DatabaseEncoderConcurrency, SwapWhileAddingAndQuerying) {
  testing::TempDir dir;
  DatabaseConfig config;
  config.path = dir / "db";
  config.dimension = 8;
  VectorDatabase db(config);
  ASSERT_OK(db.init());
  // Same dimension and a projected one, so both paths run under contention.
  const std::shared_ptr<TextEncoder> encoders[] = {std::make_shared<FakeTextEncoder>(8),
                                                   std::make_shared<FakeTextEncoder>(5)};
  ASSERT_OK(db.set_text_encoder(encoders[0]));

  constexpr int ROUNDS = 200;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; !done; ++i) {
      if (!db.set_text_encoder(encoders[i % 2])) ++failures;
      (void)db.text_encoder();
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      Metadata md;
      md.date = "2024-06-" + std::to_string(i % 28 + 1);
      if (!db.add_text("text " + std::to_string(i), md)) ++failures;
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      if (!db.query_text("text " + std::to_string(i))) ++failures;
    }
  });
  writer.join();
  reader.join();
  done = true;
  swapper.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(db.size(), static_cast<std::uint64_t>(ROUNDS));
}

}  // namespace
}  // namespace zel
