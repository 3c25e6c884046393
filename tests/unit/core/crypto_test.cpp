/*
 * Checks hashing, Base64, random bytes and time-ordered UUIDs. Fixed answers are used where they
 * exist; elsewhere the tests rely on properties, such as streamed and one-shot hashes agreeing,
 * decoding undoing encoding, and ids rising strictly within a thread.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core/fs.hpp"

namespace core {
namespace {

TEST(Sha256, KnownDigestsStreamingAndFile) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string data;
  // The pattern repeats every 251 bytes, which does not line up with the 64-byte blocks of
  // SHA-256, so swapped or repeated blocks would change the digest.
  for (int i = 0; i < 200000; ++i) data += static_cast<char>((i * 7919) % 251);
  Sha256 streaming;
  // Piece sizes run 1, 4, 13, 40, 121 and so on, so updates start and end at varied places within
  // a block. The added 1 keeps the step above zero, and substr shortens the last piece to what is
  // left.
  for (std::size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 3 % 70001 + 1) {
    streaming.update(std::string_view(data).substr(pos, step));
  }
  EXPECT_EQ(streaming.finish_hex(), sha256_hex(data));
  // finish() starts a fresh computation.
  streaming.update("abc");
  EXPECT_EQ(streaming.finish_hex(), sha256_hex("abc"));

  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("sha-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(create_dirs(dir));
  ASSERT_TRUE(write_file(dir / "blob", data));
  auto of_file = sha256_file_hex(dir / "blob");
  ASSERT_TRUE(of_file) << of_file.error();
  EXPECT_EQ(*of_file, sha256_hex(data));
  auto missing = sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // A folder must be reported as an error, not hashed as if it were an empty file.
  auto folder = sha256_file_hex(dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");
  (void)core::remove_all(dir);
}

TEST(Base64, EncodeBothAlphabets) {
  struct Case {
    std::string data;
    std::string standard;
    std::string url;
  };
  // The bytes FB FF BF split into the 6-bit values 62, 63, 62, 63, the two positions where the
  // alphabets differ. The last case gives its length explicitly because its leading zero byte
  // would otherwise end the string.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {std::string("\x00\x10\x83", 3), "ABCD", "ABCD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.data), c.standard);
    EXPECT_EQ(base64url_encode(c.data), c.url);
    auto back = base64_decode(c.standard);
    ASSERT_TRUE(back) << c.standard << ": " << back.error();
    EXPECT_EQ(*back, c.data);
    auto back_url = base64url_decode(c.url);
    ASSERT_TRUE(back_url) << c.url << ": " << back_url.error();
    EXPECT_EQ(*back_url, c.data);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths go 0, 17, 34 up to 255. As 17 leaves 2 when divided by 3, they pass through all three
  // padding cases.
  for (std::size_t n = 0; n <= all.size(); n += 17) {
    EXPECT_EQ(*base64url_decode(base64url_encode(all.substr(0, n))), all.substr(0, n));
    EXPECT_EQ(*base64_decode(base64_encode(all.substr(0, n))), all.substr(0, n));
  }
}

TEST(Base64, StrictDecodersRefuse) {
  struct Case {
    std::string text;
    bool url_ok;
    bool standard_ok;
  };
  // Each text should have exactly one accepted spelling. In "Zh" the h is 100001, and its last
  // four bits belong to no byte, so they must be zero; g is 100000, which makes "Zg" the valid
  // form. For "Zm9" the same holds for the last two bits.
  const std::vector<Case> cases = {
      {"Zm8", true, false},     // no padding: url form only
      {"Zm8=", false, true},    // padding: standard form only
      {"Zg==", false, true},
      {"Zg=", false, false},    // wrong amount of padding
      {"Zg===", false, false},
      {"Z===", false, false},
      {"Zh", false, false},     // trailing bits not zero ("Zg" is canonical)
      {"Zh==", false, false},
      {"Zm9", false, false},    // "Zm8" is canonical
      {"Zm9=", false, false},
      {"Z", false, false},      // impossible length
      {"Zm9vY", false, false},
      {"-_-_", true, false},    // alphabets do not mix
      {"+/+/", false, true},
      {"Zm 9", false, false},   // foreign characters
      {"Zm9\n", false, false},
      {std::string("Zm\0v", 4), false, false},
      {"Zm9v\xC3\xA4", false, false},
      {"Zm=v", false, false},   // padding in the middle
      {"=Zm9", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_decode(c.text).ok(), c.url_ok) << "url: " << c.text;
    EXPECT_EQ(base64_decode(c.text).ok(), c.standard_ok) << "standard: " << c.text;
  }
}

TEST(RandomBytes, RequestedLengthAndFresh) {
  // The sizes sit on both sides of the 256-byte piece limit, and zero has to succeed with an empty
  // result.
  for (std::size_t n : {0u, 1u, 255u, 256u, 257u, 1000u}) {
    auto bytes = random_bytes(n);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), n);
  }
  // 1000 bytes spanning several 256-byte pieces: no piece is left unfilled, and calls differ.
  auto a = *random_bytes(1000);
  auto b = *random_bytes(1000);
  EXPECT_NE(a, b);
  // The last piece holds 232 bytes. A piece of that size coming out all zero by chance is too
  // unlikely to matter.
  for (std::size_t piece = 0; piece < a.size(); piece += 256) {
    const auto part = a.substr(piece, 256);
    EXPECT_NE(part, std::string(part.size(), '\0')) << piece;
  }
}

TEST(UuidV7, LayoutAndTimeOrder) {
  // Fixes the version digit at 7 and the variant digit at 8, 9, a or b.
  const std::regex layout("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<std::string> ids;
  // Ids are made far faster than one per millisecond, so many share a timestamp and the bits after
  // it have to keep them rising.
  for (int i = 0; i < 20000; ++i) ids.push_back(uuid_v7());
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::set<std::string> unique;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(ids[i].size(), 36u);
    ASSERT_TRUE(std::regex_match(ids[i], layout)) << ids[i];
    if (i > 0) {
      // Comparing text is enough, since fixed-width lower-case hex sorts in the same order as the
      // number.
      ASSERT_LT(ids[i - 1], ids[i]) << i;
    }
    unique.insert(ids[i]);
  }
  EXPECT_EQ(unique.size(), ids.size());
  // The first 48 bits are the Unix time in milliseconds.
  const auto millis = [](const std::string& id) { return std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16); };
  EXPECT_GE(millis(ids.front()), before);
  EXPECT_LE(millis(ids.back()), after + 1);  // a full counter may borrow the next millisecond
}

TEST(UuidV7, OrderedAcrossThreads) {
  // Ids from different threads interleave in one sequence that a lock serialises; collected per
  // thread, each thread's ids must still rise and all must be distinct.
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 5000; ++i) out.push_back(uuid_v7());
    });
  }
  // The vectors are read without a lock below, which is sound only once every writer has been
  // joined.
  for (auto& t : threads) t.join();
  std::set<std::string> unique;
  for (const auto& ids : per_thread) {
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    unique.insert(ids.begin(), ids.end());
  }
  // Four threads with 5000 ids each; a smaller set would mean that two of them produced the same
  // id.
  EXPECT_EQ(unique.size(), 20000u);
}

}  // namespace
}  // namespace core
