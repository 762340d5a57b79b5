// The BM25 engine file damaged every way the table helper knows: each damaged
// file must load the same engine or fail. Version 1 cannot see a changed
// character of a text or a setting; version 2 (checksummed) sees everything.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "damage_table.hpp"
#include "temp_cwd.hpp"
#include "test_util.hpp"
#include "zel/bm25_engine.hpp"

namespace zel::hybrid {
namespace {

using testing::DamageCounts;
using testing::DamageTable;
using testing::TempDir;

// Every load and save logs a line to stderr; thousands of them would bury
// the test's output.
class QuietStderr {
 public:
  QuietStderr() : previous_(std::cerr.rdbuf(sink_.rdbuf())) {}
  ~QuietStderr() { std::cerr.rdbuf(previous_); }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  std::ostringstream sink_;
  std::streambuf* previous_;
};

TEST(BM25DamagedFile, EveryDamageLoadsTheSameEngineOrFails) {
  for (const bool checksum : {false, true}) {
    SCOPED_TRACE(checksum ? "version 2" : "version 1");
    TempDir dir(testing::scratch_base());
    BM25Engine engine;
    ASSERT_OK(engine.add_document(7, "Stocks rallied\non volume"));
    ASSERT_OK(engine.add_document(12, "gold and silver fell"));
    ASSERT_OK(engine.add_document(300, "tabs\tinside the text"));
    ASSERT_OK(engine.add_document(4, checksum ? "path C:\\new\\nfp rose" : "yields rose sharply"));
    const SaveOptions options{.checksum = checksum};
    ASSERT_OK(engine.save((dir / "lex.bm25").string(), options));
    const std::string bytes = testing::read_all(dir / "lex.bm25");

    // Structure: the first line, the markers, the document count and the
    // line breaks between documents. Everything else is a setting (whose
    // line, damaged, still reads as some setting) or a text.
    const auto line_of = [&bytes](std::string_view start) {
      const std::size_t at = bytes.find(start);
      return std::pair{at, bytes.find('\n', at)};
    };
    const std::pair<std::size_t, std::size_t> structure[] = {
        {0, bytes.find('\n')}, line_of("total_documents="), line_of("DOCUMENTS_START"), line_of("DOCUMENTS_END")};
    const auto is_payload = [&](std::size_t at) {
      if (bytes[at] == '\n' && at > structure[2].first) return false;
      for (const auto& [from, to] : structure)
        if (at >= from && at <= to) return false;
      return true;
    };
    DamageTable table(
        dir.path(), bytes,
        [&dir, options](const std::filesystem::path& path) -> Result<std::string> {
          ZEL_ASSIGN_OR_RETURN(const BM25Engine loaded, BM25Engine::load(path.string()));
          ZEL_TRY(loaded.save((dir / "resaved").string(), options));
          return testing::read_all(dir / "resaved");
        },
        is_payload);
    {
      QuietStderr quiet;
      table.truncations();
      table.single_flips({0x01, 0x20, 0x80});
      table.random_flips(300, 12);
      table.replace_text("total_documents=4", {"total_documents=0", "total_documents=3", "total_documents=5",
                                               "total_documents=18446744073709551615",
                                               "total_documents=99999999999999999999", "total_documents=-1",
                                               "total_documents=", "x"},
                         false);
      table.replace_text("DOCUMENTS_START\n", {"", "DOCUMENTS_START \n"}, false);
      table.replace_text("DOCUMENTS_END\n", {"", "DOCUMENTS_ENDS\n"}, false);
      table.replace_text("min_term_length=2", {"min_term_length=18446744073709551615", "min_term_length=0"}, true);
    }
    const DamageCounts& c = table.counts();
    c.print(checksum ? "BM25 engine (version 2)" : "BM25 engine (version 1)");
    EXPECT_EQ(c.changed_structure, 0);
    for (const std::string& what : c.structure_cases) ADD_FAILURE() << "silently changed: " << what;
    if (checksum) {
      EXPECT_EQ(c.changed_payload, 0);
      EXPECT_EQ(c.threw, 0);
      for (const std::string& what : c.payload_cases) ADD_FAILURE() << "silently changed: " << what;
    }
  }
}

}  // namespace
}  // namespace zel::hybrid
