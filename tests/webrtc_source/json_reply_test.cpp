#include "src/webrtc_source/json_reply.hpp"

#include <gtest/gtest.h>

namespace ws = webrtc_source;

TEST(JsonReply, PairingGrantAcceptedForms) {
  auto only_token = ws::read_pairing_grant(R"( {"token":"t"} )");
  ASSERT_TRUE(only_token) << only_token.error().message;
  EXPECT_FALSE(only_token->max_width || only_token->max_height || only_token->max_fps);
  EXPECT_TRUE(only_token->h264_profiles.empty());

  auto full = ws::read_pairing_grant(
      R"({"h264_profiles":["42e01f",""],"max_fps":60,"max_height":0,"max_width":4294967295,)"
      R"("token":"t","x":{"token":1},"x":2})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->max_width, 4294967295u);
  EXPECT_EQ(full->max_height, 0u);
  EXPECT_EQ(full->max_fps, 60u);
  EXPECT_EQ(full->h264_profiles, (std::vector<std::string>{"42e01f", ""}));

  auto array_form = ws::read_pairing_grant(R"(["t",1280,null,30,["a"]])");
  ASSERT_TRUE(array_form) << array_form.error().message;
  EXPECT_EQ(array_form->max_width, 1280u);
  EXPECT_FALSE(array_form->max_height);
  EXPECT_EQ(array_form->h264_profiles, std::vector<std::string>{"a"});
  EXPECT_TRUE(ws::read_pairing_grant(R"(["t"])"));
}

TEST(JsonReply, RefusedReplies) {
  struct Case {
    const char* body;
    const char* error;  // a part of the expected message
  };
  const Case pairing[] = {
      {R"({"token":"t","max_fps":-1})", R"(invalid type for "max_fps")"},
      {R"({"token":"t","max_fps":30.0})", R"(invalid type for "max_fps")"},
      {R"({"token":"t","max_width":4294967296})", R"(invalid type for "max_width")"},
      {R"({"token":"t","max_height":"720"})", R"(invalid type for "max_height")"},
      {R"({"token":"t","h264_profiles":null})", R"(invalid type for "h264_profiles")"},
      {R"({"token":"t","h264_profiles":[1]})", R"(invalid type for "h264_profiles")"},
      {R"({"token":"t","token":"u"})", R"(duplicate field "token")"},
      {R"({"token":"t","max_fps":1,"max_fps":1})", R"(duplicate field "max_fps")"},
      {R"({"token":7})", R"(invalid type for "token")"},
      {R"({"max_fps":30})", R"(missing field "token")"},
      {R"({"token":"t"} x)", "parse error"},
      {R"({"token":"t"}{})", "parse error"},
      {"", "parse error"},
      {R"("t")", "expected PairingGrant as a JSON object"},
      {R"([])", "invalid length 0"},
      {R"(["t",1,2,3,[],4])", "invalid length 6"},
      {"{\"token\":\"\xff\"}", "parse error"},
  };
  for (const auto& c : pairing) {
    auto grant = ws::read_pairing_grant(c.body);
    ASSERT_FALSE(grant) << c.body;
    EXPECT_NE(grant.error().message.find(c.error), std::string::npos)
        << c.body << " -> " << grant.error().message;
  }
}

TEST(JsonReply, TrustGrantAndAnswer) {
  auto grant =
      ws::read_trust_grant(R"({"trust_token":"tt","expires_in_seconds":18446744073709551615})");
  ASSERT_TRUE(grant) << grant.error().message;
  EXPECT_EQ(grant->expires_in_seconds, 18446744073709551615u);
  for (const char* body : {R"({"trust_token":"tt","expires_in_seconds":18446744073709551616})",
                           R"({"trust_token":"tt","expires_in_seconds":-5})",
                           R"({"trust_token":"tt","expires_in_seconds":null})",
                           R"({"trust_token":"tt"})"}) {
    EXPECT_FALSE(ws::read_trust_grant(body)) << body;
  }

  auto without = ws::read_answer_response(R"({"sdp":"v=0"})");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->session_id);
  auto with_null = ws::read_answer_response(R"({"sdp":"v=0","session_id":null})");
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->session_id);
  auto with_id = ws::read_answer_response(R"({"session_id":"s","sdp":"v=0"})");
  ASSERT_TRUE(with_id);
  EXPECT_EQ(with_id->session_id, "s");
  EXPECT_FALSE(ws::read_answer_response(R"({"sdp":"v=0","session_id":5})"));
  EXPECT_FALSE(ws::read_answer_response(R"({"sdp":null})"));
}

TEST(JsonReply, ErrorsNeverQuoteTheReply) {
  for (const char* body : {R"({"token":"SECRET-TOKEN)", R"({"token":"SECRET-TOKEN"} SECRET)",
                           R"({"token":SECRET-TOKEN})"}) {
    auto grant = ws::read_pairing_grant(body);
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error().message.find("SECRET"), std::string::npos) << grant.error().message;
  }
}
