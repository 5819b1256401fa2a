// Signed tokens on the handshake, seen from outside: the server configured for HS256, RS256 and
// ES256 with keys and tokens made by an independent implementation (auth_tokens.py, Debian's
// python3-jwt, run by the test since the server checks against its own clock). A table of
// handshakes and the answer each gets; the refusal's cut-off beside the hub's refusal of a second
// backend; the logged handshake with its tokens redacted; the decoder without "auth"; and the
// start-up with a key that cannot be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "server.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

namespace qtest {
namespace {

// As in auth_tokens.py.
constexpr const char* kSecret = "a shared HS256 secret for the auth tests, 48 b!";

// The keys and tokens, made once per test process into a temporary directory.
class Tokens {
  public:
    static const Tokens& get() {
        static const Tokens t;
        return t;
    }
    const std::string& operator[](const std::string& name) const {
        auto it = tokens_.find(name);
        if (it == tokens_.end()) throw std::runtime_error("no fixture token " + name);
        return it->second;
    }
    const std::map<std::string, std::string>& all() const { return tokens_; }
    const std::string& dir() const { return dir_; }

  private:
    Tokens() {
        char tmpl[] = "/tmp/quelvant-auth-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        const std::string cmd =
            std::string("/usr/bin/python3 ") + QUELVANT_AUTH_TOKENS + " " + dir_ + " >&2";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("auth_tokens.py failed");
        std::ifstream in(dir_ + "/tokens.json");
        std::stringstream ss;
        ss << in.rdbuf();
        const boost::json::value doc = boost::json::parse(ss.str());
        for (const auto& kv : doc.as_object())
            tokens_.emplace(std::string(kv.key()), std::string(kv.value().as_string()));
    }
    ~Tokens() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string dir_;
    std::map<std::string, std::string> tokens_;
};

// config.json with this "auth" section; $DIR names the fixtures' directory.
std::string authConfig(int port, std::string auth) {
    for (std::size_t at; (at = auth.find("$DIR")) != std::string::npos;)
        auth.replace(at, 4, Tokens::get().dir());
    return "{\"port\": " + std::to_string(port) + ", \"auth\": " + auth + "}";
}

std::string hsAuth(bool clients, int leewayMs) {
    return std::string(R"({"algorithm": "HS256", "secret": ")") + kSecret + R"(", "clients": )" +
           (clients ? "true" : "false") + ", \"leewayMs\": " + std::to_string(leewayMs) + "}";
}

// One handshake: `token` is the JSON text of the "token" member's value, "@name" standing for
// the fixture token `name` as a string; nullopt leaves the member out.
struct Step {
    const char* label;
    std::string room;
    bool backend;
    std::optional<std::string> token;
    const char* refusal = nullptr;  // the verifier's logged reason; nullptr when admitted
};

std::string handshakeOf(const Step& s) {
    std::string msg = initMsg(s.room, s.backend);
    if (s.token) {
        const std::string value =
            (*s.token)[0] == '@' ? "\"" + Tokens::get()[s.token->substr(1)] + "\"" : *s.token;
        msg.insert(msg.size() - 1, ",\"token\":" + value);
    }
    return msg;
}

struct AuthSetup {
    const char* name;
    std::string auth;
    std::vector<Step> steps;  // in order: admitted backends hold their rooms for later clients
};

void PrintTo(const AuthSetup& s, std::ostream* os) {
    *os << s.name;
}

class AuthHandshake : public ::testing::TestWithParam<AuthSetup> {};

TEST_P(AuthHandshake, AdmitsOrRefusesEachToken) {
    const AuthSetup& setup = GetParam();
    Server s(authConfig(freePort(), setup.auth));
    std::vector<std::unique_ptr<RawClient>> held;
    for (const Step& step : setup.steps) {
        SCOPED_TRACE(step.label);
        RawClient& c = *held.emplace_back(std::make_unique<RawClient>(s.port()));
        ASSERT_TRUE(joinWith(c, handshakeOf(step), 1, /*expectAck=*/false));
        const std::string role = step.backend ? "backend" : "client";
        if (!step.refusal) {
            auto f = c.readFrame(8s);
            ASSERT_TRUE(f);
            EXPECT_EQ(describe(*f), frameText(1, R"({"status":"ok"})"));
            EXPECT_TRUE(logged(s, tagged(c, "Registering " + role + " for room " + step.room)));
            continue;
        }
        EXPECT_TRUE(nextIsClose(c, 1008, "Unauthorized"));
        EXPECT_TRUE(logged(s, tagged(c, std::string("Unauthorized: ") + step.refusal)));
        EXPECT_EQ(lineIndex(s, tagged(c, "Registering")), -1);
    }
    // A token is a credential: no signature of any fixture token shows in the log.
    const std::string log = s.errText();
    for (const auto& [name, token] : Tokens::get().all()) {
        EXPECT_EQ(log.find(token.substr(token.rfind('.') + 1)), std::string::npos) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, AuthHandshake,
    ::testing::Values(
        AuthSetup{"HS256",
                  hsAuth(/*clients=*/true, /*leewayMs=*/120000),
                  {
                      {"backend_token", "hs_backend", true, "@hs_backend"},
                      {"no_token", "hs_backend2", true, std::nullopt, "missing token"},
                      {"null_token", "hs_backend3", true, "null", "missing token"},
                      {"empty_token", "hs_backend4", true, R"("")", "missing token"},
                      {"not_a_token", "hs_backend5", true, R"("abc")", "malformed"},
                      {"three_empty_parts", "hs_backend6", true, R"("..")", "malformed"},
                      {"other_secret", "hs_other_key", true, "@hs_other_key", "bad signature"},
                      {"rs256_token", "rs_backend", true, "@rs_backend", "wrong algorithm"},
                      {"expired", "hs_expired", true, "@hs_expired", "expired"},
                      {"not_yet_valid", "hs_not_yet", true, "@hs_not_yet", "not yet valid"},
                      {"other_room", "hs_wrong_room", true, "@hs_wrong_room", "wrong room"},
                      {"room_differs_in_case", "HS_BACKEND", true, "@hs_backend", "wrong room"},
                      {"client_token_for_backend", "hs_client", true, "@hs_client", "wrong role"},
                      {"expired_within_leeway", "hs_expired_near", true, "@hs_expired_near"},
                      {"not_yet_valid_within_leeway", "hs_not_yet_near", true, "@hs_not_yet_near"},
                      {"lobby_backend", "lobby", true, "@hs_lobby_backend"},
                      {"client_token_for_client", "lobby", false, "@hs_lobby_client"},
                      {"backend_token_for_client", "lobby", false, "@hs_lobby_backend"},
                      {"client_without_token", "lobby", false, std::nullopt, "missing token"},
                      {"client_token_of_other_room", "lobby", false, "@hs_client", "wrong room"},
                  }},
        AuthSetup{"RS256",
                  R"({"algorithm": "RS256", "publicKeyFile": "$DIR/rsa.pub.pem", "clients": true})",
                  {
                      {"backend_token", "rs_backend", true, "@rs_backend"},
                      {"other_key", "rs_other_key", true, "@rs_other_key", "bad signature"},
                      // HS256 keyed with the server's own public key file.
                      {"key_confusion", "hs_confusion", true, "@hs_confusion", "wrong algorithm"},
                      {"es256_token", "es_backend", true, "@es_backend", "wrong algorithm"},
                      {"lobby_backend", "lobby", true, "@rs_lobby_backend"},
                      {"client_token_for_client", "lobby", false, "@rs_lobby_client"},
                      {"es256_client_token", "lobby", false, "@es_lobby_client", "wrong algorithm"},
                  }},
        AuthSetup{
            "ES256",
            R"({"algorithm": "ES256", "publicKeyFile": "$DIR/ec.pub.pem"})",
            {
                {"backend_token", "es_backend", true, "@es_backend"},
                {"other_key", "es_other_key", true, "@es_other_key", "bad signature"},
                {"hs256_token", "hs_backend", true, "@hs_backend", "wrong algorithm"},
                // No leeway configured: ten seconds late is late.
                {"expired_without_leeway", "es_expired_near", true, "@es_expired_near", "expired"},
                {"lobby_backend", "lobby", true, "@es_lobby_backend"},
                // Without "clients": true a client's token is not looked at.
                {"client_without_token", "lobby", false, std::nullopt},
                {"client_with_garbage", "lobby", false, R"("abc")"},
            }}),
    [](const auto& tp) { return std::string(tp.param.name); });

// What a cut-off connection shows: its frames to the end of the stream (the close frame first,
// answered), then the messages of its log lines after the one that names the refusal.
struct CutOff {
    std::vector<std::string> frames;
    bool eof = false;
    std::vector<std::string> log;
};

// The close reason, where the log quotes it back, is written "<reason>" so that two cut-offs
// compare.
CutOff cutOff(Server& s, RawClient& c, const std::string& handshake, const std::string& why,
              const std::string& reason) {
    CutOff out;
    if (!joinWith(c, handshake, 1, /*expectAck=*/false)) return out;
    std::string leaks;
    for (int i = 0; i < 3; ++i) leaks += buildFrame(2, "leak " + std::to_string(i));
    c.sendRaw(leaks);
    auto f = c.readFrame(8s);
    if (!f) return out;
    out.frames.push_back(describe(*f));
    if (f->opcode == 8) answerClose(c, *f);
    Ending end = readToEnd(c, 8s);
    out.frames.insert(out.frames.end(), end.frames.begin(), end.frames.end());
    out.eof = end.eof;
    // The reader's end is the last line of the connection.
    if (!logged(s, tagged(c, "Error closing connection"))) return out;
    bool after = false;
    for (const auto& line : s.errLines()) {
        const std::string m = messageOf(line);
        if (m.rfind(tagged(c, ""), 0) != 0) continue;
        if (after) {
            std::string text = m.substr(tagged(c, "").size());
            const std::size_t at = text.find("\"" + reason + "\"");
            if (at != std::string::npos) text.replace(at + 1, reason.size(), "<reason>");
            out.log.push_back(text);
        }
        after = after || m == tagged(c, why);
    }
    return out;
}

// A refused handshake is cut off exactly as the hub cuts off a second backend for a room, and
// what it sends reaches no one, the empty room id included (its own room id is emptied).
TEST(Auth, RefusalCutsOffLikeASecondBackend) {
    Server s(authConfig(freePort(), hsAuth(false, 0)));
    const Tokens& t = Tokens::get();
    auto withToken = [](std::string room, const std::string& token) {
        Step st{"", std::move(room), true, "\"" + token + "\""};
        return handshakeOf(st);
    };
    RawClient b(s.port()), e(s.port()), ec(s.port()), dup(s.port()), bad(s.port());
    ASSERT_TRUE(joinWith(b, withToken("hs_backend", t["hs_backend"])));
    ASSERT_TRUE(joinWith(e, withToken("", t["hs_empty_room"])));
    ASSERT_TRUE(ec.join("", false));

    const CutOff second = cutOff(s, dup, withToken("hs_backend", t["hs_backend"]), "RoomId Exists",
                                 "Backend already exists");
    const CutOff refused =
        cutOff(s, bad, initMsg("hs_later", true), "Unauthorized: missing token", "Unauthorized");
    ASSERT_FALSE(second.frames.empty());
    EXPECT_EQ(second.frames.front(), closeText(1008, "Backend already exists"));
    EXPECT_TRUE(second.eof);
    ASSERT_FALSE(refused.frames.empty());
    EXPECT_EQ(refused.frames.front(), closeText(1008, "Unauthorized"));
    // After the close frame, the same (nothing, as the answer ends the stream).
    EXPECT_EQ(std::vector(refused.frames.begin() + 1, refused.frames.end()),
              std::vector(second.frames.begin() + 1, second.frames.end()));
    EXPECT_EQ(refused.eof, second.eof);
    EXPECT_FALSE(second.log.empty());
    EXPECT_EQ(refused.log, second.log);

    // Neither's messages reached a room; the next message in each is the backend's own.
    b.sendText("mark b");
    e.sendText("mark empty");
    for (auto [m, want] : {std::pair{&b, "mark b"}, {&e, "mark empty"}, {&ec, "mark empty"}}) {
        auto f = m->readFrame(8s);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, want);
    }
    EXPECT_EQ(s.countLog("Unregistering backend for room"), 0);

    // The room the refused one asked for is free: a backend with a good token takes it.
    RawClient later(s.port()), member(s.port());
    ASSERT_TRUE(joinWith(later, withToken("hs_later", t["hs_later"])));
    ASSERT_TRUE(member.join("hs_later", false));
    later.sendText("hello");
    for (RawClient* m : {&later, &member}) {
        auto f = m->readFrame(8s);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, "hello");
    }
}

// The logged handshake shows every "token" member's value redacted, however the member's name
// or value is written, and nothing else changed; the last "token" is the one checked.
TEST(Auth, LoggedHandshakeShowsNoToken) {
    Server s(authConfig(freePort(), hsAuth(false, 0)));
    const std::string tok = Tokens::get()["hs_backend"];
    ASSERT_EQ(tok[0], 'e');  // a JWT's header starts with "eyJ"
    const std::string escaped = "\\u0065" + tok.substr(1);
    const std::string half = tok.substr(0, tok.size() / 2);
    struct Case {
        std::string handshake;
        std::string shown;
        std::string answer;
    };
    std::vector<Case> cases = {
        {R"({"roomId":"hs_backend","isBackend":true,"token":")" + tok + "\"}",
         R"({"roomId":"hs_backend","isBackend":true,"token":"[redacted]"})",
         frameText(1, R"({"status":"ok"})")},
        // Two tokens, the first cut short: the second, under a folded and escaped name, is the
        // one checked, and passes; only the first backend's hold on the room refuses it.
        {R"({"TOKEN":")" + half + R"(","roomId":"x","to\u006Ben" : ")" + escaped +
             R"(","isBackend":true,"roomId":"hs_backend"})",
         R"({"TOKEN":"[redacted]","roomId":"x","to\u006Ben" : "[redacted]","isBackend":true,)"
         R"("roomId":"hs_backend"})",
         closeText(1008, "Backend already exists")},
        // Not a string: the decoder's type error, and the whole value hidden all the same.
        {R"({"roomId":"x","isBackend":true,"token":[")" + tok + R"("],"note":"token"})",
         R"({"roomId":"x","isBackend":true,"token":[redacted],"note":"token"})",
         closeText(1000, "Disconnected")},
    };
    // Past 256 bytes the line is cut as ever, and names the length received.
    const std::string longMsg =
        R"({"token":")" + tok + R"(","roomId":")" + std::string(300, 'x') + "\"}";
    const std::string longShown = R"({"token":"[redacted]","roomId":")" + std::string(300, 'x');
    cases.push_back({longMsg,
                     longShown.substr(0, 256) + "...(" + std::to_string(longMsg.size()) + " bytes)",
                     closeText(1008, "No backend")});
    std::vector<std::unique_ptr<RawClient>> held;  // the first backend keeps its room
    for (const Case& c : cases) {
        RawClient& m = *held.emplace_back(std::make_unique<RawClient>(s.port()));
        ASSERT_TRUE(joinWith(m, c.handshake, 1, false));
        EXPECT_TRUE(logged(s, tagged(m, "Received Handshake Raw: " + c.shown)));
        auto f = m.readFrame(8s);
        ASSERT_TRUE(f);
        EXPECT_EQ(describe(*f), c.answer);
    }
    EXPECT_EQ(s.countLog("Handshake JSON parse error: token: cannot take an array, want a string"),
              1);
    EXPECT_EQ(s.errText().find(half), std::string::npos);
}

// Without "auth" a "token" member is one the decoder does not know: any type, logged as sent.
TEST(Auth, WithoutAuthATokenChangesNothing) {
    Server s;
    RawClient b(s.port()), c(s.port());
    const std::string hb = R"({"roomId":"r","isBackend":true,"token":5})";
    const std::string hc = R"({"roomId":"r","token":"not.a.token"})";
    ASSERT_TRUE(joinWith(b, hb));
    ASSERT_TRUE(joinWith(c, hc));
    EXPECT_TRUE(logged(s, tagged(b, "Received Handshake Raw: " + hb)));
    EXPECT_TRUE(logged(s, tagged(c, "Received Handshake Raw: " + hc)));
}

// A key that cannot be made stops the start: the banner, one fatal line, status 1.
struct BadKey {
    const char* name;
    std::string auth;
    std::string message;  // $DIR as in the config
};

void PrintTo(const BadKey& c, std::ostream* os) {
    *os << c.name;
}

class AuthBadKey : public ::testing::TestWithParam<BadKey> {};

TEST_P(AuthBadKey, IsFatalAtStart) {
    std::string message = GetParam().message;
    for (std::size_t at; (at = message.find("$DIR")) != std::string::npos;)
        message.replace(at, 4, Tokens::get().dir());
    Server s(authConfig(freePort(), GetParam().auth), /*waitReady=*/false);
    ASSERT_EQ(s.waitExit(8s), 1) << s.errText();
    const auto lines = s.errLines();
    ASSERT_EQ(lines.size(), 1u) << s.errText();
    EXPECT_EQ(messageOf(lines[0]), message);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AuthBadKey,
    ::testing::Values(
        BadKey{"MissingFile", R"({"algorithm": "RS256", "publicKeyFile": "$DIR/none.pem"})",
               "Failed to parse config file: auth.publicKeyFile: RS256 public key file "
               "\"$DIR/none.pem\": cannot open: No such file or directory"},
        BadKey{"RsaKeyForEs256", R"({"algorithm": "ES256", "publicKeyFile": "$DIR/rsa.pub.pem"})",
               "Failed to parse config file: auth.publicKeyFile: ES256 public key file "
               "\"$DIR/rsa.pub.pem\": holds an RSA key; ES256 needs an EC key on P-256"},
        BadKey{"NotPem", R"({"algorithm": "RS256", "publicKeyFile": "$DIR/tokens.json"})",
               "Failed to parse config file: auth.publicKeyFile: RS256 public key file "
               "\"$DIR/tokens.json\": no PEM public key (a \"BEGIN PUBLIC KEY\" block)"},
        BadKey{"ShortSecret", R"({"algorithm": "HS256", "secret": "Tr0ub4dor"})",
               "Failed to parse config file: auth.secret: HS256 secret of 9 bytes; at least 32 "
               "are needed"}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace qtest
