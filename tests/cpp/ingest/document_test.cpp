/*
 * Tests the document helpers: detecting a document's type from its file name and content head,
 * pulling a date out of a file name, and SHA-256 hashing of strings and files. content_hash is
 * checked against fixed digests and, when python3 is present, against hashlib over random inputs.
 * file_hash is then expected to agree with content_hash over regular files, a FIFO and a proc
 * file. Files that cannot be opened are expected to fail with IoError and FAILED_TO_OPEN_FILE.
 */
#include "zel/document.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "test_util.hpp"

namespace zel {
namespace {

using testing::TempDir;
using testing::write_file;

// The file name decides first, with its rules tried in a fixed order. The content head is
// consulted only when no name rule matches.
TEST(DetectDocumentType, NameRulesInOrderThenContentHead) {
  // The phrase starts at byte 600, beyond the head that detection scans, so the expected type is
  // Unknown even though the phrase would match if it came earlier.
  const std::string late_phrase = std::string(600, 'x') + "Catalyst Watchlist";
  struct Case {
    std::string name;
    std::string content;
    // Type the name and content must yield.
    DocumentType want;
  };
  // The expectations encode the rules. An earlier rule beats a later one, so "weekly_journal.md"
  // is a Journal. Name keywords beat the extension, so "gold_weekly.png" is a rundown. ".png"
  // needs its dot, so "png" alone is Unknown, and ".gif" is not a chart extension. "monthly" alone
  // does not make a monthly report. Content only matters when the name says nothing, so
  // "journal.md" stays a Journal despite a watchlist heading. Non-ASCII bytes before the keyword
  // do not stop a match.
  const Case cases[] = {
      {"2024-06-03_Journal.md", "", DocumentType::Journal},
      {"weekly_journal.md", "", DocumentType::Journal},  // rule 1 before rule 5
      {"Weekly_Rundown.MD", "", DocumentType::WeeklyRundown},
      {"gold_weekly.png", "", DocumentType::WeeklyRundown},  // keywords before the extension
      {"GC_4H.PNG", "", DocumentType::Chart},
      {"x.jpg", "", DocumentType::Chart},
      {"chart.gif", "", DocumentType::Unknown},
      {".png", "", DocumentType::Chart},
      {"png", "", DocumentType::Unknown},
      {"q3m_outlook.md", "", DocumentType::ThreeMonthReport},
      {"three_month.md", "", DocumentType::ThreeMonthReport},
      {"a1y.md", "", DocumentType::OneYearReport},
      {"economic_calendar_2024-06-03.md", "", DocumentType::EconomicCalendar},
      {"calendar.md", "", DocumentType::EconomicCalendar},
      {"Inst_Matrix.md", "", DocumentType::InstitutionalMatrix},
      {"institutional_flows.md", "", DocumentType::InstitutionalMatrix},
      {"catalyst_3m.md", "", DocumentType::CatalystWatchlist},
      {"monthly_yearly.md", "", DocumentType::MonthlyReport},
      {"monthly_report.md", "", DocumentType::Unknown},
      {"Pre_Market.md", "", DocumentType::PreMarket},
      {"premarket.md", "", DocumentType::PreMarket},
      {"", "", DocumentType::Unknown},
      {"notes.md", "# CATALYST watchlist for June", DocumentType::CatalystWatchlist},
      {"notes.md", "Institutional Scenario and Economic Calendar", DocumentType::InstitutionalMatrix},
      {"notes.md", "the economic calendar", DocumentType::EconomicCalendar},
      {"notes.md", late_phrase, DocumentType::Unknown},
      {"notes.md", "nothing to see", DocumentType::Unknown},
      {"journal.md", "Catalyst Watchlist", DocumentType::Journal},  // content only as a fallback
      {"\xC3\x89T\xC3\x89_Journal.md", "", DocumentType::Journal},
  };
  for (const Case& c : cases) {
    // Only the first 40 content bytes are printed, so a failure on the long case stays readable
    // while still naming the case.
    EXPECT_EQ(detect_document_type(c.name, c.content), c.want) << c.name << " / " << c.content.substr(0, 40);
  }
}

// The YYYY-MM-DD shape is searched anywhere in the string, directories included, and the leftmost
// hit wins. Month and day are not range-checked, so "2024-13-45" comes back as is. One-digit
// fields, slashes and a truncated day give no date. Neighbouring digits do not block a match:
// "12024-06-031" yields the date starting at its second byte.
TEST(ExtractDateFromFilename, LeftmostShapeMatchWithoutCalendarCheck) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"2024-06-03_Journal.md", "2024-06-03"},
      {"notes_2024-6-3.md", std::nullopt},
      {"2024-06-03_to_2024-06-10.md", "2024-06-03"},
      {"/archive/2024-06-03/chart.png", "2024-06-03"},
      {"report_2024-13-45.md", "2024-13-45"},
      {"12024-06-031", "2024-06-03"},  // searched, not matched whole
      {"2024-06-0", std::nullopt},
      {"2024/06/03", std::nullopt},
      {"\xD9\xA2" "2024-06-03", "2024-06-03"},  // non-ASCII bytes are not digits
      {"", std::nullopt},
  };
  // The name is streamed so a failing case can be told apart.
  for (const auto& [name, want] : cases) EXPECT_EQ(extract_date_from_filename(name), want) << name;
}

// Fixed SHA-256 digests in lowercase hex, including the empty string. The 56-byte input needs a
// second padding block (56 + 1 + 8 = 65 > 64), and the million-byte input runs many compression
// rounds.
TEST(ContentHash, StandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Only 20 bytes of the input are printed, so the million-byte case does not flood the log.
  for (const auto& [text, want] : cases) EXPECT_EQ(content_hash(text), want) << text.substr(0, 20);
}

// Every length from 0 to 300 (all padding positions, one and two final
// blocks) and a few large inputs, against Python's hashlib; file_hash of the
// same bytes must agree.
TEST(ContentHash, MatchesHashlibOnRandomInputs) {
  // A non-zero exit from system() means python3 or its hashlib is missing, and then there is
  // nothing to compare against.
  if (std::system("python3 -c 'import hashlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
  std::vector<std::string> inputs;
  // A fixed seed makes every run hash the same bytes.
  std::mt19937_64 rng(42);
  // Lengths 0 to 300 cover every length modulo 64 several times, including 55/56 and 119/120,
  // where the padding first spills into an extra block.
  for (std::size_t len = 0; len <= 300; ++len) {
    std::string s(len, '\0');
    // Truncating the 64-bit draw to char yields any byte value, NUL included.
    for (char& c : s) c = static_cast<char>(rng());
    inputs.push_back(std::move(s));
  }
  // Lengths on either side of 1 MiB (1048576) by one byte, plus an odd 3,000,001 bytes, exercise
  // long inputs whose size is not a block multiple.
  for (std::size_t len : {65536u, 1048575u, 1048576u, 1048577u, 3000001u}) {
    std::string s(len, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    inputs.push_back(std::move(s));
  }

  // All inputs go into one file. The script slices them back out using the list of lengths, so one
  // process hashes every input in order.
  TempDir dir;
  const auto blob = dir / "inputs.bin";
  std::ostringstream lengths;
  std::string all;
  for (const std::string& s : inputs) {
    // The trailing space after each length is harmless because Python's split() drops empty
    // fields.
    lengths << s.size() << ' ';
    all += s;
  }
  write_file(blob, all);
  // The script prints one hex digest per line, in the same order as the lengths.
  const std::string script =
      "import hashlib,sys\n"
      "data=open(sys.argv[1],'rb').read(); pos=0\n"
      "for n in map(int, sys.argv[2].split()):\n"
      "    print(hashlib.sha256(data[pos:pos+n]).hexdigest()); pos+=n\n";
  write_file(dir / "hash.py", script);
  // The length list is single-quoted so it reaches the script as one argv entry.
  const std::string command =
      "python3 " + (dir / "hash.py").string() + " " + blob.string() + " '" + lengths.str() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  // A non-zero status from pclose means the script failed, so its output is not compared.
  ASSERT_EQ(pclose(pipe), 0);

  std::istringstream lines(output);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string want;
    // getline fails once the output runs out, so a short output stops the test instead of
    // comparing against empty strings.
    ASSERT_TRUE(std::getline(lines, want)) << "hashlib printed too few lines";
    EXPECT_EQ(content_hash(inputs[i]), want) << "length " << inputs[i].size();
  }
  // Index i holds a string of length i for the first 301 inputs. The samples are the empty input,
  // exactly one 64-byte block, and the last input, which is 3,000,001 bytes.
  for (std::size_t i : {std::size_t{0}, std::size_t{64}, inputs.size() - 1}) {
    const auto path = dir / ("one_" + std::to_string(i));
    write_file(path, inputs[i]);
    // file_hash returns a Result; the macro fails the test on an error and otherwise binds the
    // digest.
    ASSERT_OK_AND_ASSIGN(const std::string from_file, file_hash(path));
    EXPECT_EQ(from_file, content_hash(inputs[i])) << "length " << inputs[i].size();
  }
}

// Both a missing path and a directory must give the open error, not a digest.
TEST(FileHash, CannotBeOpened) {
  TempDir dir;
  ASSERT_ERROR(file_hash(dir / "missing.md"), ErrorCode::IoError, msg::FAILED_TO_OPEN_FILE);
  // A directory opens as a stream on Linux but has no bytes to hash.
  ASSERT_ERROR(file_hash(dir.path()), ErrorCode::IoError, msg::FAILED_TO_OPEN_FILE);
  // An existing empty file is not an error: its digest is that of the empty string.
  write_file(dir / "empty", "");
  ASSERT_OK_AND_ASSIGN(const std::string empty, file_hash(dir / "empty"));
  EXPECT_EQ(empty, content_hash(""));
}

// Streams that cannot seek are read to their end, like any stream read.
TEST(FileHash, StreamsThatCannotSeek) {
  // A named pipe reports no usable size and cannot seek, so file_hash can only get the bytes by
  // reading until end of stream.
  TempDir dir;
  const auto fifo = dir / "pipe";
  // mkfifo returns 0 on success; mode 0600 lets the test's own user both read and write the pipe.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 3 << 20 is 3,145,728 bytes.
  const std::string sent(3 << 20, 'x');  // several read blocks
  // Opening a FIFO for writing blocks until a reader opens it, so the writer has to run on its own
  // thread while file_hash opens the read end.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out << sent;
  });
  const auto from_pipe = file_hash(fifo);
  // If file_hash gave up early, the writer would stay blocked on the pipe. Opening a reader and
  // consuming the rest lets it finish so that join returns.
  if (!from_pipe) {  // drain the pipe, or the writer never finishes
    std::ifstream drain(fifo, std::ios::binary);
    std::string rest((std::istreambuf_iterator<char>(drain)), std::istreambuf_iterator<char>());
  }
  // The thread is joined before any assertion, because a failed ASSERT returns from the test and
  // destroying a joinable std::thread calls std::terminate.
  writer.join();
  ASSERT_OK_AND_ASSIGN(const std::string hash, from_pipe);
  EXPECT_EQ(hash, content_hash(sent));

  // Proc files report a size of zero yet produce text when read. A digest different from the empty
  // one shows the bytes were read rather than counted from the reported size.
  ASSERT_OK_AND_ASSIGN(const std::string status, file_hash("/proc/self/status"));
  EXPECT_NE(status, content_hash(""));
}

}  // namespace
}  // namespace zel
