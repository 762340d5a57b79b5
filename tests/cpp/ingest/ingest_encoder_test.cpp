// The ingest pipeline on a database with encoders attached: every kind of
// file is stored with the vector of its own content.
#include <fstream>
#include <memory>

#include "fake_encoders.hpp"
#include "test_util.hpp"
#include "zel/ingest.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using testing::FakeImageEncoder;
using testing::FakeTextEncoder;
using testing::TempDir;
using testing::write_file;

// The journal carries a gold price, a DXY figure and a bias line, so its stored metadata can be
// checked after the query below.
constexpr std::string_view JOURNAL = "# Daily Journal\nGold: $2,345.50 | DXY 104.2\nBias: Bullish\n## Summary\nQuiet.\n";
constexpr std::string_view REPORT = "# Weekly Rundown\nBias: neutral\nSilver led.\n";
// The fake image encoder is expected to turn these bytes into bytes_vector(CHART, 16), which is
// how the final loop tells the vectors apart.
constexpr std::string_view CHART = "\x89PNG chart bytes";

TEST(IngestWithEncoders, StoresEveryFileWithItsOwnVector) {
  TempDir dir;
  const fs::path root = dir / "archive";
  write_file(root / "2024-06-03_Journal.md", JOURNAL);
  write_file(root / "reports" / "Weekly_Rundown_2024-06-07.md", REPORT);
  write_file(root / "charts" / "GC_4H_2024-06-04.png", CHART);

  DatabaseConfig config;
  config.path = dir / "db";
  // The dimension matches the 16-wide vectors both fakes produce.
  config.dimension = 16;
  VectorDatabase db(config);
  ASSERT_OK(db.init());
  // Only the text encoder is attached at first, so the first pass stores the two Markdown files
  // and fails on the chart.
  ASSERT_OK(db.set_text_encoder(std::make_shared<FakeTextEncoder>(16)));
  BellwetherIngest ingest(db);
  IngestConfig pass;
  pass.bellwether_output = root;

  // Charts without an image encoder fail as they always have.
  ASSERT_OK_AND_ASSIGN(const IngestStats first, ingest.ingest(pass));
  // The message is the file path, then ": ", then the encoder error text.
  EXPECT_EQ(first.journals_added, 1u);
  EXPECT_EQ(first.reports_added, 1u);
  EXPECT_EQ(first.errors, 1u);
  EXPECT_EQ(first.error_messages.at(0),
            (root / "charts" / "GC_4H_2024-06-04.png").string() + ": " + std::string(msg::IMAGE_ENCODING_REQUIRES_ONNX));

  // With the image encoder attached, the second pass skips the two files stored before and retries
  // the chart, since failures are not remembered as ingested.
  ASSERT_OK(db.set_image_encoder(std::make_shared<FakeImageEncoder>(16)));
  ASSERT_OK_AND_ASSIGN(const IngestStats second, ingest.ingest(pass));
  EXPECT_EQ(second.charts_added, 1u);
  EXPECT_EQ(second.skipped, 2u);
  EXPECT_EQ(second.errors, 0u);
  // Three records and no more: neither text file was stored twice.
  EXPECT_EQ(db.size(), 3u);

  // Each stored vector must equal the fake encoding of that file's own bytes, which shows no file
  // was stored with another's vector.
  for (const auto& [type, bytes] : {std::pair{DocumentType::Journal, JOURNAL}, std::pair{DocumentType::WeeklyRundown, REPORT},
                                    std::pair{DocumentType::Chart, CHART}}) {
    const auto records = db.find_by_type(type);
    ASSERT_EQ(records.size(), 1u) << to_string(type);
    EXPECT_EQ(db.get_vector(records[0].id)->data, testing::bytes_vector(bytes, 16).data) << to_string(type);
  }
  // Querying with the journal's own text must rank the journal first. Its bias was upper-cased on
  // the way in.
  ASSERT_OK_AND_ASSIGN(const auto hits, db.query_text(JOURNAL));
  EXPECT_EQ(hits.front().metadata->type, DocumentType::Journal);
  EXPECT_EQ(hits.front().metadata->bias, "BULLISH");
}

}  // namespace
}  // namespace zel
