/*
 * Tests MemoryMappedFile: open_read maps an existing file read-only, open_write creates parent
 * directories and truncates, and open_existing maps a file writable without truncating. In these
 * tests resize grows the mapping to a multiple of 4096 bytes and never shrinks it. Writes through
 * data() reach the file after sync or close, and a moved-from object is left closed.
 */
#include "storage/mmap_file.hpp"

#include <cstring>
#include <fstream>

#include "test_util.hpp"

namespace zel {
namespace {

using testing::TempDir;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(MemoryMappedFile, OpenReadMissingAndEmpty) {
  TempDir dir;
  MemoryMappedFile f;
  const auto missing = dir / "nope.bin";
  ASSERT_ERROR(f.open_read(missing), ErrorCode::IoError, "File does not exist: " + missing.string());
  EXPECT_EQ(f.data(), nullptr);

  std::ofstream(dir / "empty.bin").close();
  ASSERT_OK(f.open_read(dir / "empty.bin"));
  // An empty file maps nothing, yet the open succeeds and sync is still fine.
  EXPECT_EQ(f.data(), nullptr);
  EXPECT_EQ(f.size(), 0u);
  EXPECT_FALSE(f.writable());
  ASSERT_OK(f.sync());
}

TEST(MemoryMappedFile, OpenWriteCreatesParentsAndTruncates) {
  TempDir dir;
  const auto path = dir / "a" / "b" / "c.bin";
  {
    MemoryMappedFile f;
    ASSERT_OK(f.open_write(path, 100));
    std::memset(f.data(), 'x', 100);
  }
  EXPECT_EQ(read_all(path), std::string(100, 'x'));
  MemoryMappedFile f;
  // Reopening for writing truncates: size() is 0 while 10 bytes are mapped, and close leaves ten
  // zero bytes where the 100 x's were.
  ASSERT_OK(f.open_write(path, 10));
  EXPECT_EQ(f.size(), 0u);
  EXPECT_EQ(f.mapped_size(), 10u);
  f.close();
  EXPECT_EQ(read_all(path), std::string(10, '\0'));
}

TEST(MemoryMappedFile, ResizeRoundsToPagesKeepsContentNeverShrinks) {
  TempDir dir;
  const auto path = dir / "r.bin";
  MemoryMappedFile f;
  ASSERT_OK(f.open_write(path, 4096));
  std::memcpy(f.data(), "hello", 5);
  // 100 is below the current 4096, so the mapping keeps its size.
  ASSERT_OK(f.resize(100));
  EXPECT_EQ(f.mapped_size(), 4096u);
  ASSERT_OK(f.resize(10000));
  // 10000 rounds up to three 4096-byte units, 12288, and the file grows to match.
  EXPECT_EQ(f.mapped_size(), 12288u);
  EXPECT_EQ(std::filesystem::file_size(path), 12288u);
  EXPECT_EQ(std::memcmp(f.data(), "hello", 5), 0);
  f.data()[12287] = std::byte{'z'};
  ASSERT_OK(f.sync());
  EXPECT_EQ(read_all(path)[12287], 'z');

  MemoryMappedFile ro;
  ASSERT_OK(ro.open_read(path));
  // A read-only mapping cannot grow, though sync still succeeds.
  ASSERT_ERROR(ro.resize(20000), ErrorCode::IoError, "Cannot resize read-only mapping");
  ASSERT_OK(ro.sync());
}

TEST(MemoryMappedFile, OpenExistingWritesThroughWithoutTruncating) {
  TempDir dir;
  const auto path = dir / "e.bin";
  std::ofstream(path, std::ios::binary) << "abcdef";
  MemoryMappedFile f;
  ASSERT_OK(f.open_existing(path));
  EXPECT_TRUE(f.writable());
  EXPECT_EQ(f.size(), 6u);
  f.data()[0] = std::byte{'Z'};
  // 5000 rounds up to 8192; the file grows while its first six bytes, including the write, are
  // kept.
  ASSERT_OK(f.resize(5000));
  f.close();
  EXPECT_EQ(read_all(path).substr(0, 6), "Zbcdef");
  EXPECT_EQ(std::filesystem::file_size(path), 8192u);
}

TEST(MemoryMappedFile, MoveLeavesSourceClosed) {
  TempDir dir;
  MemoryMappedFile a;
  ASSERT_OK(a.open_write(dir / "m.bin", 64));
  std::byte* data = a.data();
  MemoryMappedFile b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.mapped_size(), 0u);
  EXPECT_FALSE(a.writable());
  EXPECT_TRUE(a.path().empty());
  // a holds nothing after the move, so the write through data below still goes to the mapping now
  // owned by b.
  a.close();  // releases nothing of b's
  data[0] = std::byte{1};
  MemoryMappedFile c;
  c = std::move(b);
  EXPECT_EQ(c.data(), data);
  EXPECT_EQ(b.data(), nullptr);
  ASSERT_OK(c.sync());
}

}  // namespace
}  // namespace zel
