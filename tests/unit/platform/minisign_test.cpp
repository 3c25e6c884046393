#include "platform/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/fs.hpp"

namespace platform::updater {
namespace {

// Made with the minisign tool: two key pairs, a message signed prehashed and legacy by key 1 and
// prehashed by key 2.
std::string fixture(const std::string& name) {
  // TALVEX_FIXTURES is a macro the build must define as the path of the fixture folder.
  auto text = core::read_file(std::string(TALVEX_FIXTURES) + "/minisign/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

PublicKey key(const std::string& name) {
  auto parsed = parse_public_key(fixture(name));
  EXPECT_TRUE(parsed) << parsed.error();
  return *parsed;
}

Signature signature(const std::string& name) {
  auto parsed = parse_signature(fixture(name));
  EXPECT_TRUE(parsed) << parsed.error();
  return *parsed;
}

// The message handed to the verifier `piece` bytes at a time; by default all at once.
core::Status verify_in_pieces(const PublicKey& k, const Signature& s, std::string_view message,
                              std::size_t piece = SIZE_MAX) {
  Verifier verifier(k, s);
  for (std::size_t i = 0; i < message.size(); i += std::min(piece, message.size() - i)) {
    if (auto taken = verifier.update(message.substr(i, piece)); !taken) return taken;
  }
  return verifier.finish();
}

TEST(Minisign, VerifiesPrehashedAndLegacySignatures) {
  const auto message = fixture("message.txt");
  const auto prehashed = signature("message.txt.minisig");
  const auto legacy = signature("message.txt.legacy.minisig");
  EXPECT_TRUE(prehashed.prehashed);
  EXPECT_FALSE(legacy.prehashed);
  EXPECT_EQ(prehashed.trusted_comment, "timestamp:1700000000 file:message.txt hashed");
  for (const auto* s : {&prehashed, &legacy}) {
    auto whole = verify_in_pieces(key("key1.pub"), *s, message);
    EXPECT_TRUE(whole) << whole.error();
    auto pieces = verify_in_pieces(key("key1.pub"), *s, message, 5);
    EXPECT_TRUE(pieces) << pieces.error();
  }
}

TEST(Minisign, KeyIdsReadAsMinisignPrintsThem) {
  EXPECT_EQ(key_id_text(key("key1.pub").key_id), "D41A23E2DEE40918");
  // The fixture's own text contains the id, so key_id_text is compared with what the tool wrote
  // and not just with a constant.
  EXPECT_NE(fixture("key1.pub").find("D41A23E2DEE40918"), std::string::npos);
}

TEST(Minisign, RefusesWhatDoesNotVerify) {
  const auto message = fixture("message.txt");
  const auto good = signature("message.txt.minisig");

  auto other_key = verify_in_pieces(key("key1.pub"), signature("message.txt.key2.minisig"), message);
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error(), "signature was made with key " + key_id_text(key("key2.pub").key_id) +
                                   ", expected key D41A23E2DEE40918");

  // Another key's bytes behind the right key id: the signature itself fails.
  PublicKey impostor = key("key2.pub");
  impostor.key_id = key("key1.pub").key_id;
  EXPECT_EQ(verify_in_pieces(impostor, good, message).error(), "signature verification failed");

  for (const auto* name : {"message.txt.minisig", "message.txt.legacy.minisig"}) {
    EXPECT_EQ(verify_in_pieces(key("key1.pub"), signature(name), message + "x").error(), "signature verification failed") << name;
  }

  Signature edited_comment = good;
  edited_comment.trusted_comment = "timestamp:1700000001 file:message.txt hashed";
  EXPECT_EQ(verify_in_pieces(key("key1.pub"), edited_comment, message).error(), "trusted comment verification failed");

  Signature edited_global = good;
  edited_global.global_signature[0] ^= 1;
  EXPECT_EQ(verify_in_pieces(key("key1.pub"), edited_global, message).error(), "trusted comment verification failed");
}

TEST(Minisign, TrustedCommentIsCheckedWithoutTheFile) {
  EXPECT_TRUE(verify_trusted_comment(key("key1.pub"), signature("message.txt.minisig")));
  EXPECT_EQ(verify_trusted_comment(key("key1.pub"), signature("message.txt.key2.minisig")).error(),
            "signature was made with key " + key_id_text(key("key2.pub").key_id) + ", expected key D41A23E2DEE40918");
  Signature edited = signature("message.txt.minisig");
  // A version added to a genuine comment must be refused, as the fields read from a comment mean
  // something only after this check.
  edited.trusted_comment = "timestamp:1700000000 file:message.txt version:99.0.0";
  EXPECT_EQ(verify_trusted_comment(key("key1.pub"), edited).error(), "trusted comment verification failed");
}

TEST(Minisign, TrustedCommentFields) {
  const std::string_view comment = "timestamp:1 file:talvex-launcher version:1.2.3 target:linux-x86_64";
  EXPECT_EQ(trusted_comment_field(comment, "version"), "1.2.3");
  EXPECT_EQ(trusted_comment_field(comment, "target"), "linux-x86_64");
  EXPECT_EQ(trusted_comment_field(comment, "file"), "talvex-launcher");
  // A field name has to match in full: neither a beginning of it, as here, nor a longer word that
  // ends in it, as xversion below, is enough.
  EXPECT_EQ(trusted_comment_field(comment, "vers"), std::nullopt);
  EXPECT_EQ(trusted_comment_field("talvex launcher 1.2.3 talvex-launcher", "version"), std::nullopt);
  EXPECT_EQ(trusted_comment_field("xversion:1.0.0", "version"), std::nullopt);
}

TEST(Minisign, LegacySignaturesHoldABoundedMessage) {
  const auto message = fixture("message.txt");
  // The third argument is the largest message a legacy signature may cover. One byte less than the
  // message is the tightest limit that must refuse it, and update already reports that, before
  // finish.
  Verifier legacy(key("key1.pub"), signature("message.txt.legacy.minisig"), message.size() - 1);
  auto refused = legacy.update(message);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a legacy signature covers at most " + std::to_string(message.size() - 1) +
                                 " bytes; sign with the prehashed form");
  // The prehashed form keeps nothing, so the bound does not apply to it.
  Verifier prehashed(key("key1.pub"), signature("message.txt.minisig"), 1);
  ASSERT_TRUE(prehashed.update(message));
  EXPECT_TRUE(prehashed.finish());
}

TEST(Minisign, RefusesMalformedFiles) {
  const auto key_line = [](std::string_view bytes) { return "untrusted comment: k\n" + core::base64_encode(bytes) + "\n"; };
  // Stands for the 8-byte key id and the 32-byte Ed25519 key. With the two algorithm letters in
  // front, a public key decodes to 42 bytes.
  const std::string id_and_key(40, 'k');
  struct KeyCase {
    std::string text;
    const char* error;  // nullptr: accepted
  };
  // The algorithm letters are case-sensitive here: "Ed" is accepted for a key and "ED" is not,
  // although "ED" is what marks a prehashed signature.
  const KeyCase keys[] = {
      {key_line("Ed" + id_and_key), nullptr},
      {core::base64_encode("Ed" + id_and_key), nullptr},  // the key line alone
      {key_line("ED" + id_and_key), "invalid public key: unknown algorithm"},
      {key_line("Ed" + id_and_key + "x"), "invalid public key: wrong length"},
      {"untrusted comment: k\n@@@@\n", "invalid public key: "},
      {"", "invalid public key: "},
  };
  for (const auto& c : keys) {
    auto parsed = parse_public_key(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The rows that end in a colon and a space leave the rest of the message open.
      EXPECT_EQ(parsed.error().rfind(c.error, 0), 0u) << parsed.error();
    }
  }

  const auto good = fixture("message.txt.minisig");
  // Returns line n of the good signature file, counted from 0 and without its newline. For n = 2
  // the loop steps past two newlines, which lands on the trusted comment.
  const auto line = [&](int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) start = good.find('\n', start) + 1;
    return good.substr(start, good.find('\n', start) - start);
  };
  // The 8-byte key id and the 64-byte signature. With two algorithm letters the line decodes to 74
  // bytes, so the row with an added x is one too long, and the "EX" row has the right length but
  // an unknown algorithm.
  const std::string sig_bytes(72, 's');
  const std::string malformed[] = {
      "",
      line(0) + "\n" + line(1) + "\n",                                           // no trusted comment
      line(0) + "\n" + line(1) + "\n" + line(3) + "\n" + line(2) + "\n",         // lines swapped
      "comment\n" + line(1) + "\n" + line(2) + "\n" + line(3) + "\n",            // not an untrusted comment
      line(0) + "\n" + core::base64_encode("EX" + sig_bytes) + "\n" + line(2) + "\n" + line(3) + "\n",
      line(0) + "\n" + core::base64_encode("ED" + sig_bytes + "x") + "\n" + line(2) + "\n" + line(3) + "\n",
      line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + core::base64_encode("short") + "\n",
  };
  for (const auto& text : malformed) EXPECT_FALSE(parse_signature(text)) << text;
  // The same four lines with Windows line endings must still parse.
  EXPECT_TRUE(parse_signature(line(0) + "\r\n" + line(1) + "\r\n" + line(2) + "\r\n" + line(3) + "\r\n"));
}

}  // namespace
}  // namespace platform::updater
