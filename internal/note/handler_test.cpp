/*
 * Tests the note HTTP handlers and the two number parsers without a router. Each handler test
 * builds a request with the testing helpers, puts an authenticated identity into a Context and
 * runs one Handler member through a member pointer. It then reads the status, content type and
 * body back from the recorder. The fixture keeps a TestStore with two users, so ownership can be
 * probed across them. The parse tests are tables run straight against ParseID and ParseQueryInt.
 */
#include "internal/note/handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/auth/identity.h"
#include "internal/common/format.h"
#include "internal/http/context.h"
#include "internal/http/testing.h"
#include "internal/note/test_support.h"

namespace orventa::note {
namespace {

namespace json = boost::json;

// raw keeps the exact answer text for byte-for-byte checks; body is its parsed JSON, left null
// when parsing fails.
struct Answer {
  int status = 0;
  std::string contentType;
  std::string raw;
  json::value body;
};

class HandlerTest : public ::testing::Test {
 protected:
  // Two users, so tests can check that one user's notes stay invisible to the other.
  void SetUp() override {
    alice_ = store_.AddUser("alice");
    bob_ = store_.AddUser("bob");
  }

  using Method = void (Handler::*)(http::Context&);

  // Runs one handler as the router would after authentication of user.
  Answer call(Method m, std::int64_t user, const std::string& method, const std::string& target,
              const std::string& body = "", std::optional<std::string> id = std::nullopt) {
    auto req = http::testing::NewRequest(method, target, body);
    http::testing::Recorder rec;
    http::Context c(*req, rec);
    // Handlers take the owner only from the context, so the identity must be set before the
    // handler runs.
    auth::SetIdentity(c, user, "someone", "user");
    // The id reaches the handler only through this parameter, never from target, which is why most
    // calls pass "/" as target.
    if (id) c.AddParam("id", *id);
    (handler_.*m)(c);
    Answer a;
    a.status = rec.status;
    a.contentType = rec.HeaderValue("Content-Type");
    a.raw = rec.body;
    json::error_code ec;
    // Parsing with an error code turns a non-JSON answer into a failed expectation instead of an
    // exception; error answers are expected to be JSON too.
    a.body = json::parse(rec.body, ec);
    EXPECT_FALSE(ec) << "not JSON: " << rec.body;
    return a;
  }

  // Notes are made through Handler::Create itself, as a client would make them; at("note") throws
  // when the answer lacks that key.
  json::object createNote(std::int64_t user, const std::string& payload) {
    Answer a = call(&Handler::Create, user, "POST", "/api/notes", payload);
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.body.at("note").as_object();
  }

  // The {"error": msg} shape that error answers are compared against.
  static json::value errorBody(const char* msg) { return json::object{{"error", msg}}; }

  TestStore store_;
  // Members initialize in declaration order, so store_ and its repo exist before the handler binds
  // to them.
  Handler handler_ = NewHandler(store_.repo);
  std::int64_t alice_ = 0;
  std::int64_t bob_ = 0;
};

TEST(ParseTest, NoteIDs) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
  };
  // Both int64 limits parse exactly, while one past the maximum is nullopt because from_chars
  // reports it out of range. "+-1" fails because only one sign is split off. The full-width digit
  // fails the ASCII range check.
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"00042", 42},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+-1", std::nullopt},
      {"0x1A", std::nullopt},
      {"１", std::nullopt},  // full-width digit
  };
  for (const Case& tc : cases) EXPECT_EQ(ParseID(tc.in), tc.want) << "'" << tc.in << "'";
}

TEST(ParseTest, QueryNumbers) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* in;
    std::int64_t want;
  };
  // "12abc" gives 0 because splitSigned rejects it. "99999999999999999999" passes splitSigned but
  // ParseID returns nullopt, so the sign picks the limit: no sign gives max, and "-" gives min.
  const Case cases[] = {
      {"50", 50},   {"+7", 7},   {"-1", -1},     {"007", 7},
      {"", 0},      {"abc", 0},  {"12abc", 0},   {"-", 0},
      {"1e3", 0},   {" 5", 0},   {"99999999999999999999", kMax}, {"-99999999999999999999", kMin},
  };
  for (const Case& tc : cases) EXPECT_EQ(ParseQueryInt(tc.in), tc.want) << "'" << tc.in << "'";
}

TEST_F(HandlerTest, CreateAnswersTheNewNote) {
  // The unknown field "x" is ignored by the binder, and markup characters in the body are stored
  // and echoed unchanged.
  Answer a = call(&Handler::Create, alice_, "POST", "/api/notes", R"({"title":"T","body":"a <b> & c","x":1})");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
  const json::object& note = a.body.at("note").as_object();
  EXPECT_EQ(note.at("title"), "T");
  EXPECT_EQ(note.at("body"), "a <b> & c");
  EXPECT_EQ(note.at("user_id"), alice_);
  EXPECT_EQ(note.at("path"), json::value(Format("notes/{}/{}.md", alice_, note.at("id").as_int64())));
  // Nothing but "note" is in the answer object.
  EXPECT_EQ(a.body.as_object().size(), 1u);
}

TEST_F(HandlerTest, CreateDefaultsTheTitleOnly) {
  // "{}" binds both fields as empty: the title takes kDefaultTitle, and the empty body is absent
  // from the answer.
  json::object note = createNote(alice_, "{}");
  EXPECT_EQ(note.at("title"), kDefaultTitle);
  EXPECT_FALSE(note.contains("body"));
  // Only an empty title is replaced; a title of spaces is kept, and a null body is accepted.
  note = createNote(alice_, R"({"title":"  ","body":null})");
  EXPECT_EQ(note.at("title"), "  ");
}

TEST_F(HandlerTest, BadBodies) {
  struct Case {
    const char* body;
    const char* message;  // nullptr: any decoder message
  };
  // An empty request body gives the decoder message "EOF"; for the other bodies any non-empty
  // message passes.
  const Case cases[] = {{"", "EOF"}, {"{", nullptr}, {"nonsense", nullptr}, {R"({"title": 1})", nullptr}};
  const std::int64_t id = createNote(alice_, R"({"title":"keep","body":"kept"})").at("id").as_int64();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    for (Answer a : {call(&Handler::Create, alice_, "POST", "/api/notes", tc.body),
                     call(&Handler::Update, alice_, "PUT", "/api/notes/x", tc.body, std::to_string(id))}) {
      EXPECT_EQ(a.status, 400);
      ASSERT_TRUE(a.body.is_object());
      const std::string msg(a.body.at("error").as_string());
      if (tc.message) {
        EXPECT_EQ(msg, tc.message);
      } else {
        EXPECT_FALSE(msg.empty());
      }
    }
  }
  // After every rejected body the store still holds just the original note, unchanged.
  auto list = store_.repo.List(alice_, 50, 0).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Title, "keep");
  EXPECT_EQ(store_.repo.Get(alice_, id).value().Body, "kept");
}

TEST_F(HandlerTest, InvalidIDsComeBeforeTheBody) {
  // The out-of-range id is rejected here, while ParseQueryInt would clamp the same text.
  for (const char* id : {"abc", "", "1.5", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call(&Handler::Get, alice_, "GET", "/", "", id).body, errorBody("invalid note id"));
    // The body is not JSON, yet the answer is "invalid note id", because Update parses the id
    // before it binds the body.
    Answer upd = call(&Handler::Update, alice_, "PUT", "/", "not json at all", id);
    EXPECT_EQ(upd.status, 400);
    EXPECT_EQ(upd.body, errorBody("invalid note id"));
    Answer del = call(&Handler::Delete, alice_, "DELETE", "/", "", id);
    EXPECT_EQ(del.status, 400);
    EXPECT_EQ(del.body, errorBody("invalid note id"));
  }
}

TEST_F(HandlerTest, GetUpdateDeleteOfOwnNote) {
  json::object note = createNote(alice_, R"({"title":"t","body":"b"})");
  const std::string id = std::to_string(note.at("id").as_int64());

  // "+00" plus the id still parses to the same number through ParseID.
  Answer got = call(&Handler::Get, alice_, "GET", "/", "", "+00" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.at("note"), note);

  // Update does not apply kDefaultTitle, so the empty title stays empty.
  Answer upd = call(&Handler::Update, alice_, "PUT", "/", R"({"title":""})", id);
  EXPECT_EQ(upd.status, 200);
  const json::object& changed = upd.body.at("note").as_object();
  EXPECT_EQ(changed.at("title"), "");  // no default title on change
  EXPECT_FALSE(changed.contains("body"));

  Answer del = call(&Handler::Delete, alice_, "DELETE", "/", "", id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.raw, R"({"status":"ok"})");
  // Once soft-deleted, the note answers 404 both to Get and to a second Delete.
  for (Method m : {&Handler::Get, &Handler::Delete}) {
    Answer again = call(m, alice_, "GET", "/", "", id);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, errorBody("note not found"));
  }
}

TEST_F(HandlerTest, OtherUsersNotesAnswerLikeUnknownOnes) {
  json::object note = createNote(alice_, R"({"title":"secret","body":"mine"})");
  const std::int64_t id = note.at("id").as_int64();
  // Bob's answers for Alice's note and for an id that should not exist must match byte for byte.
  for (std::int64_t probe : {id, id + 999}) {
    SCOPED_TRACE(probe);
    const std::string sid = std::to_string(probe);
    for (Answer a : {call(&Handler::Get, bob_, "GET", "/", "", sid),
                     call(&Handler::Update, bob_, "PUT", "/", R"({"title":"x","body":"y"})", sid),
                     call(&Handler::Delete, bob_, "DELETE", "/", "", sid)}) {
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(a.raw, R"({"error":"note not found"})");
    }
  }
  EXPECT_EQ(call(&Handler::List, bob_, "GET", "/api/notes").raw, R"({"notes":[]})");
  EXPECT_EQ(call(&Handler::Get, alice_, "GET", "/", "", std::to_string(id)).body.at("note"), note);
}

TEST_F(HandlerTest, ListQueryParameters) {
  // "{{" and "}}" are escaped braces in Format, producing JSON objects with titles n0 to n54.
  for (int i = 0; i < 55; ++i) createNote(alice_, Format(R"({{"title":"n{}","body":"text"}})", i));
  struct Case {
    const char* target;
    std::size_t want;
  };
  // The handler only passes ParseQueryInt results on: "abc" and "" arrive as 0, and the huge
  // offset as int64 max. The counts come from how the repository treats those values.
  const Case cases[] = {
      {"/api/notes", 50},
      {"/api/notes?limit=abc", 50},
      {"/api/notes?limit=500", 50},
      {"/api/notes?limit=", 50},
      {"/api/notes?limit=200", 55},
      {"/api/notes?limit=3", 3},
      {"/api/notes?limit=200&offset=50", 5},
      {"/api/notes?offset=-1", 50},
      {"/api/notes?offset=xyz", 50},
      {"/api/notes?offset=99999999999999999999", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    Answer a = call(&Handler::List, alice_, "GET", tc.target);
    EXPECT_EQ(a.status, 200);
    const json::array& notes = a.body.at("notes").as_array();
    EXPECT_EQ(notes.size(), tc.want);
    // List entries carry no body.
    for (const auto& n : notes) EXPECT_FALSE(n.as_object().contains("body"));
  }
}

TEST_F(HandlerTest, Search) {
  createNote(alice_, R"({"title":"Trip","body":"visit kyoto"})");
  struct Case {
    const char* target;
    int status;
    const char* raw;  // whole answer, or nullptr to check only the status
  };
  // "+++" decodes to three spaces, which is non-empty, so it reaches the repository instead of the
  // 400. "kyoto." takes answerError's last branch, a 500 carrying the underlying message.
  const Case cases[] = {
      {"/api/notes/search", 400, R"({"error":"query parameter q is required"})"},
      {"/api/notes/search?q=", 400, R"({"error":"query parameter q is required"})"},
      {"/api/notes/search?q=+++", 200, R"({"notes":[],"query":"   "})"},
      {"/api/notes/search?q=%22%28%29", 200, R"j({"notes":[],"query":"\"()"})j"},
      {"/api/notes/search?q=nothing", 200, R"({"notes":[],"query":"nothing"})"},
      {"/api/notes/search?q=kyoto.", 500, R"({"error":"fts5: syntax error near \".\""})"},
      {"/api/notes/search?q=KYOTO", 200, nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    Answer a = call(&Handler::Search, alice_, "GET", tc.target);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    if (tc.raw) {
      EXPECT_EQ(a.raw, tc.raw);
    }
  }
  // The spaces around the term are kept in the echoed "query".
  Answer found = call(&Handler::Search, alice_, "GET", "/api/notes/search?q=%20Kyoto%20");
  EXPECT_EQ(found.body.at("query"), " Kyoto ");
  ASSERT_EQ(found.body.at("notes").as_array().size(), 1u);
  EXPECT_EQ(found.body.at("notes").at(0).at("title"), "Trip");
  EXPECT_FALSE(found.body.at("notes").at(0).as_object().contains("body"));
  // Bob searching the same word finds none of Alice's notes.
  EXPECT_EQ(call(&Handler::Search, bob_, "GET", "/api/notes/search?q=kyoto").raw, R"({"notes":[],"query":"kyoto"})");
}

}  // namespace
}  // namespace orventa::note
