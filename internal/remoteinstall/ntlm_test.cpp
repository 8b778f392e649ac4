#include "remoteinstall/ntlm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ossl/ossl.h"

namespace quorvane::remoteinstall::ntlm {
namespace {

std::string Hex(std::string_view bytes) { return ossl::Hex(bytes, ossl::HexCase::Lower); }
template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& b) {
  return Hex(std::string_view(reinterpret_cast<const char*>(b.data()), N));
}

std::string U16(std::string_view s) { return UTF16LE(s).value(); }

std::string AvPair(std::uint16_t id, std::string_view value) {
  std::string out;
  out.push_back(static_cast<char>(id & 0xff));
  out.push_back(static_cast<char>(id >> 8));
  out.push_back(static_cast<char>(value.size() & 0xff));
  out.push_back(static_cast<char>(value.size() >> 8));
  out.append(value);
  return out;
}

// The published NTLMv2 example: user "User" in "Domain" with "Password".
struct PublishedExample : ::testing::Test {
  Bytes8 server_challenge{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  Bytes8 client_challenge{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
  Bytes16 session_key{0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                      0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
  std::string target_info = AvPair(2, U16("Domain")) + AvPair(1, U16("Server")) + AvPair(0, "");
};

TEST_F(PublishedExample, ResponseAndKeysMatch) {
  auto ntowf = NTOWFv2("Password", "User", "Domain");
  ASSERT_TRUE(ntowf) << ntowf.error().Message();
  EXPECT_EQ(Hex(*ntowf), "0c868a403bfd7a93a3001ef22ef02e3f");

  auto r = ComputeV2Response(*ntowf, server_challenge, client_challenge, 0, target_info);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Hex(r->NTProofStr), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(Hex(r->LmChallengeResponse), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(Hex(r->SessionBaseKey), "8de40ccadbc14a82f15cb0ad0de95ca3");

  auto encrypted = RC4(std::string_view(reinterpret_cast<const char*>(r->SessionBaseKey.data()), 16),
                       std::string_view(reinterpret_cast<const char*>(session_key.data()), 16));
  ASSERT_TRUE(encrypted);
  EXPECT_EQ(Hex(*encrypted), "c5dad2544fc9799094ce1ce90bc9d03e");
}

TEST_F(PublishedExample, SealsWithClientKeys) {
  auto session = Session::ForClient(session_key);
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(Hex(session->SigningKeyOut()), "4788dc861b4782f35d43fd98fe1a2d39");
  EXPECT_EQ(Hex(session->SealingKeyOut()), "59f600973cc4960a25480a7c196e4c58");
  auto sealed = session->Seal(U16("Plaintext"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Hex(sealed->Data), "54e50165bf1936dc996020c1811b0f06fb5f");
  EXPECT_EQ(Hex(sealed->Signature), "010000007fb38ec5c55d497600000000");
}

TEST_F(PublishedExample, ServerUnsealsInOrderAndRefusesReplayAndTampering) {
  auto client = Session::ForClient(session_key).value();
  auto server = Session::ForServer(session_key).value();
  auto first = client.Seal("first").value();
  auto second = client.Seal("second").value();
  auto got = server.Unseal(first.Data, first.Signature);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "first");
  // The first message again: its sequence number is no longer the next one.
  EXPECT_FALSE(server.Unseal(first.Data, first.Signature));

  auto s2 = Session::ForServer(session_key).value();
  ASSERT_TRUE(s2.Unseal(first.Data, first.Signature));
  std::string flipped = second.Data;
  flipped[0] = static_cast<char>(flipped[0] ^ 1);
  auto bad = s2.Unseal(flipped, second.Signature);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "ntlm: message signature does not match");

  auto reply = server.Seal("reply").value();
  // The server's stream is separate from the client's: reply unseals at 0.
  auto c2 = Session::ForClient(session_key).value();
  auto plain = c2.Unseal(reply.Data, reply.Signature);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, "reply");
}

// A CHALLENGE message with the given target name and target info, each at
// the offset given (or right after the header when offset is 0).
std::string ChallengeMessage(std::string_view name, std::string_view info, std::uint32_t name_off = 0,
                             std::uint32_t info_off = 0, std::uint16_t info_len_override = 0,
                             std::uint32_t flags = kClientFlags) {
  std::string m("NTLMSSP\0", 8);
  auto u16 = [&](std::uint16_t v) {
    m.push_back(static_cast<char>(v & 0xff));
    m.push_back(static_cast<char>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::uint32_t header = 56;
  if (name_off == 0) name_off = header;
  if (info_off == 0) info_off = header + static_cast<std::uint32_t>(name.size());
  u32(2);
  u16(static_cast<std::uint16_t>(name.size()));
  u16(static_cast<std::uint16_t>(name.size()));
  u32(name_off);
  u32(flags);
  m.append("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  m.append(8, '\0');
  std::uint16_t info_len = info_len_override ? info_len_override : static_cast<std::uint16_t>(info.size());
  u16(info_len);
  u16(info_len);
  u32(info_off);
  m.append("\x0a\x00\x61\x4a\x00\x00\x00\x0f", 8);
  m.append(name);
  m.append(info);
  return m;
}

TEST(ParseChallengeTest, Table) {
  std::string stamp(8, '\0');
  stamp[0] = 0x11;
  std::string good_info = AvPair(2, U16("Domain")) + AvPair(7, stamp) + AvPair(0, "");
  std::string name = U16("Domain");
  const struct {
    std::string_view name;
    std::string message;
    std::string error;  // empty: parses
  } kCases[] = {
      {.name = "well formed", .message = ChallengeMessage(name, good_info), .error = ""},
      {.name = "truncated header", .message = ChallengeMessage(name, good_info).substr(0, 40),
       .error = "ntlm: challenge message truncated"},
      {.name = "not a challenge", .message = "NTLMSSP" + std::string(60, '\0'),
       .error = "ntlm: not a challenge message"},
      {.name = "target info past the end",
       .message = ChallengeMessage(name, good_info, 0, 0, static_cast<std::uint16_t>(good_info.size() + 1)),
       .error = "ntlm: challenge target info lies past the end of the message"},
      {.name = "target info at a huge offset", .message = ChallengeMessage(name, good_info, 0, 0xfffffff0u),
       .error = "ntlm: challenge target info lies past the end of the message"},
      {.name = "target name into the header", .message = ChallengeMessage(name, good_info, 20),
       .error = "ntlm: challenge target name overlaps the message header"},
      {.name = "fields overlap", .message = ChallengeMessage(name, good_info, 0, 58),
       .error = "ntlm: challenge target name and target info overlap"},
      {.name = "no target info", .message = ChallengeMessage(name, ""),
       .error = "ntlm: challenge without target info"},
      {.name = "pair longer than the info",
       .message = ChallengeMessage(name, AvPair(2, "ab").substr(0, 2) + std::string("\x20\x00", 2) + "ab"),
       .error = "ntlm: challenge target info entry past its end"},
      {.name = "pair header cut", .message = ChallengeMessage(name, AvPair(2, "ab") + std::string(1, '\0')),
       .error = "ntlm: challenge target info truncated"},
      {.name = "no end marker", .message = ChallengeMessage(name, AvPair(2, "ab")),
       .error = "ntlm: challenge target info without end marker"},
      {.name = "short timestamp", .message = ChallengeMessage(name, AvPair(7, "1234") + AvPair(0, "")),
       .error = "ntlm: challenge timestamp of the wrong size"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseChallenge(c.message);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Time, 0x11u);
      EXPECT_EQ(got->TargetInfo, good_info);
      EXPECT_EQ(Hex(got->ServerChallenge), "0123456789abcdef");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(AuthenticateTest, MessageCarriesUserDomainAndMIC) {
  std::string stamp("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  std::string info = AvPair(2, U16("Domain")) + AvPair(7, stamp) + AvPair(0, "");
  std::string challenge = ChallengeMessage(U16("Domain"), info);
  ClientRandom random{};
  random.ExportedSessionKey.fill(0x55);
  auto auth = Authenticate("CORP\\alice", base::Secret(std::string("pw")), NegotiateMessage(), challenge, random);
  ASSERT_TRUE(auth) << auth.error().Message();
  const std::string& m = auth->Message;
  ASSERT_GE(m.size(), 88u);
  EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(m[8], 3);
  // The LM response is zeros when the server sent a timestamp, and the MIC is set.
  auto field = [&](std::size_t at) {
    std::size_t len = static_cast<unsigned char>(m[at]) | (static_cast<unsigned char>(m[at + 1]) << 8);
    std::size_t off = 0;
    for (int i = 0; i < 4; ++i) off |= static_cast<std::size_t>(static_cast<unsigned char>(m[at + 4 + i])) << (8 * i);
    return m.substr(off, len);
  };
  EXPECT_EQ(field(12), std::string(24, '\0'));
  EXPECT_EQ(FromUTF16LE(field(28)), "CORP");
  EXPECT_EQ(FromUTF16LE(field(36)), "alice");
  EXPECT_EQ(field(52).size(), 16u);
  EXPECT_NE(m.substr(72, 16), std::string(16, '\0'));
  // The blob carries the server's timestamp and announces the MIC.
  std::string nt = field(20);
  EXPECT_EQ(nt.substr(16 + 8, 8), stamp);
  EXPECT_NE(nt.find(AvPair(6, std::string("\x02\x00\x00\x00", 4))), std::string::npos);
}

TEST(AuthenticateTest, RefusesServerWithoutSealing) {
  std::string info = AvPair(2, U16("D")) + AvPair(0, "");
  std::string challenge = ChallengeMessage("", info, 0, 0, 0, kClientFlags & ~kNegotiateSeal);
  auto auth = Authenticate("u", base::Secret(std::string("p")), NegotiateMessage(), challenge, ClientRandom{});
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().Message(),
            "ntlm: the server does not offer NTLMv2 signing and sealing with 128-bit keys and key exchange");
}

TEST(NTOWFv2Test, UserNameIsUpperCasedAsUnicode) {
  // One-to-one Unicode case mapping, as Windows upper-cases names: the
  // response is the same whatever case the operator typed.
  EXPECT_EQ(NTOWFv2("pw", "jürgen", "D").value(), NTOWFv2("pw", "JÜRGEN", "D").value());
  EXPECT_EQ(NTOWFv2("pw", "User", "Domain").value(), NTOWFv2("pw", "USER", "Domain").value());
  // The domain goes in as given.
  EXPECT_NE(NTOWFv2("pw", "User", "Domain").value(), NTOWFv2("pw", "User", "DOMAIN").value());
  EXPECT_FALSE(NTOWFv2("pw", "bad\xff", "D"));
}

TEST(UTF16Test, RoundTripsAndRefusesBadUTF8) {
  EXPECT_EQ(FromUTF16LE(UTF16LE("Grüße 😀").value()), "Grüße 😀");
  EXPECT_EQ(UTF16LE("A").value(), std::string("A\0", 2));
  EXPECT_FALSE(UTF16LE("\xff"));
}

}  // namespace
}  // namespace quorvane::remoteinstall::ntlm
