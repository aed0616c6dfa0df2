// The operator's API through a real HTTP client against the room server on loopback with real
// probes joined: what it shows, what its POSTs send, what it refuses, the token rule, and the
// rehearsal report.
#include <gtest/gtest.h>

#include "roomserver/operator/control_access.h"
#include "roomserver/operator/rehearsal_report.h"
#include "tools/http_client.h"
#include "tools/operator_rig.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

// The token goes unescaped into a header, a query string and a Cookie value below, so it keeps to
// letters, digits, '-' and '_'.
const std::string TOKEN = "s3cret-Token_for-tests";

// The command's record once every agent it went to has answered.
std::optional<RoomServer::CommandRecord> answered(RoomServer& server, const std::string& id) {
    // The record is returned as a copy, so it stays valid while the server goes on. An unknown id
    // gives nullopt, just like a command still waiting for receipts; a command sent to nobody has
    // 0 of 0 receipts and counts as answered at once.
    for (const auto& c : server.commands())
        if (c.id == id && c.receipts.size() == c.sent_to.size()) return c;
    return std::nullopt;
}

}  // namespace

TEST(OperatorApi, ShowsTwoProbesFiresCancelsAndSetsCompensation) {
    SKIP_WITHOUT_TOOLS();
    OperatorRig rig;
    rig.join("台左");
    // This probe is kept by reference because its printed lines are the proof, further down, that
    // a cancel and a compensation really reached an agent.
    Child& right = rig.join("台右");

    const Json agents = http("GET", rig.url("/api/agents")).json();
    ASSERT_EQ(agents.size(), 2u) << agents.dump();
    // The agents are read once without waiting, so the test relies on join() returning only after
    // the probe is ready and has measured its clock.
    for (const auto& a : agents) {
        EXPECT_EQ(a["room"], "DEMO01");
        EXPECT_EQ(a["ready"], true);
        EXPECT_NE(a["clock_quality"], "none");
        EXPECT_TRUE(a["offset_ms"].is_number() && a["rtt_ms"].is_number()) << a.dump();
        EXPECT_FALSE(a["version"].get<std::string>().empty());
    }
    const Json rooms = http("GET", rig.url("/api/rooms")).json();
    EXPECT_EQ(rooms,
              Json::parse(R"([{"code":"DEMO01","name":"排练","has_password":false,"agents":2}])"));

    // Fire: both receipts come back with fired_at - at as their deviation.
    const HttpAnswer fired =
        http("POST", rig.url("/api/commands"), R"({"command":"play","lead_ms":600})");
    ASSERT_EQ(fired.status, 200) << fired.body;
    const Json sent = fired.json();
    EXPECT_EQ(sent["agents"], 2);
    // The POST answers before the probes do. Without this wait the list read next could hold the
    // command with one receipt or none.
    ASSERT_TRUE(OperatorRig::wait([&] { return answered(rig.server(), sent["id"]).has_value(); }));
    const Json commands = http("GET", rig.url("/api/commands")).json();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["at"], sent["at"]);
    ASSERT_EQ(commands[0]["receipts"].size(), 2u);
    for (const auto& r : commands[0]["receipts"]) {
        // An error receipt still carries fired_at, so a deviation is worked out whatever the
        // status.
        EXPECT_EQ(r["status"], "error") << "a probe presses no key";
        EXPECT_DOUBLE_EQ(r["deviation_ms"].get<double>(),
                         r["fired_at"].get<double>() - sent["at"].get<double>());
    }

    // Cancel a command far ahead: it is marked, and the agents hear of it.
    const Json later =
        http("POST", rig.url("/api/commands"), R"({"command":"test","lead_ms":60000})").json();
    const std::string id = later["id"];
    // The 60 s lead keeps the command pending while the cancel travels; a short lead could let it
    // fire first.
    EXPECT_EQ(http("POST", rig.url("/api/commands/" + id + "/cancel"), "{}").status, 200);
    EXPECT_NE(right.wait_line("\"command_cancelled\""), "") << right.all_output();
    // Commands are listed in the order they were sent: index 0 is the play, index 1 the test just
    // cancelled.
    EXPECT_EQ(http("GET", rig.url("/api/state")).json()["commands"][1]["cancelled"], true);

    // The agent is addressed by nickname. The value is negative and fractional, so a server that
    // rounded or clamped at zero would fail the next check.
    const HttpAnswer comp = http("POST", rig.url("/api/compensation"),
                                 R"({"nickname":"台右","compensation_ms":-12.5})");
    EXPECT_EQ(comp.status, 200) << comp.body;
    // The whole JSON line is matched, key order included, so a change in how the probe prints its
    // events breaks this test.
    EXPECT_NE(right.wait_line("{\"event\":\"comp_changed\",\"compensation_ms\":-12.5}"), "")
        << right.all_output();

    const HttpAnswer report = http("GET", rig.url("/api/report.csv"));
    EXPECT_EQ(report.header("content-disposition"), "attachment; filename=\"rehearsal.csv\"");
    // Only the delivery is checked here: the body must equal report_csv over the same records. The
    // format itself is pinned down by the RehearsalReport test.
    EXPECT_EQ(report.body, report_csv(rig.server().commands()));
}

// Each case is one POST that must fail with its own status; what the server holds is looked at
// after the last one, so a request that was refused and still acted would show.
TEST(OperatorApi, RefusesWrongRequestsWithTheReasonAndSendsNothing) {
    SKIP_WITHOUT_TOOLS();
    OperatorRig rig;
    rig.join("独奏");
    // A body that does not parse or holds a bad value gives 400, a wrong content type 415, an
    // unknown command or nickname 404. 1e300 is a valid number, so it must fail on its range and
    // not on its type, and 10001 is offered for an agent that is present, so the value alone is
    // the reason.
    const struct {
        const char* path;
        std::string body;
        std::map<std::string, std::string> headers;
        int status;
    } cases[] = {
        {"/api/commands", R"({"command":"rewind"})", {}, 400},
        {"/api/commands", R"({"command":"play","lead_ms":"soon"})", {}, 400},
        {"/api/commands", R"({"command":"play","lead_ms":-1})", {}, 400},
        {"/api/commands", R"({"command":"play","lead_ms":1e300})", {}, 400},
        {"/api/commands", R"(["play"])", {}, 400},
        {"/api/commands", "play", {}, 400},
        {"/api/commands", R"({"command":"play"})", {{"Content-Type", "text/plain"}}, 415},
        {"/api/commands/no-such-id/cancel", "{}", {}, 404},
        {"/api/compensation", R"({"nickname":"无人","compensation_ms":5})", {}, 404},
        {"/api/compensation", R"({"nickname":"独奏","compensation_ms":10001})", {}, 400},
        {"/api/update", "{}", {}, 409},  // no updates directory
    };
    for (const auto& c : cases) {
        const HttpAnswer answer = http("POST", rig.url(c.path), c.body, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body << ": " << answer.body;
        // json() has to find an object with an "error" member, so each refusal must explain itself
        // in JSON and not only by its status.
        EXPECT_TRUE(answer.json().contains("error")) << answer.body;
    }
    // The effects are looked for in three places: the command list, the log of received messages
    // and the compensation held for the agent.
    EXPECT_TRUE(rig.server().commands().empty());
    EXPECT_TRUE(rig.server().received_of("agent.set_comp").empty());
    EXPECT_EQ(rig.server().agents()[0].compensation_ms, 0);
    // Loopback without a token is open to pages that name this machine only.
    EXPECT_EQ(http("GET", rig.url("/api/state"), {}, {{"Host", "rebound.example:80"}}).status, 403);
    // The same request with a loopback name passes, which shows that the 403 above came from the
    // Host header alone.
    EXPECT_EQ(http("GET", rig.url("/api/state"), {}, {{"Host", "localhost"}}).status, 200);
}

TEST(OperatorAccess, WithATokenEveryPathNeedsItAndARefusedRequestChangesNothing) {
    SKIP_WITHOUT_TOOLS();
    // Forced on loopback as it is on any other address.
    OperatorRig rig(ControlAccess::for_host("127.0.0.1", TOKEN));
    rig.join("乐队");
    const std::map<std::string, std::string> bearer{{"Authorization", "Bearer " + TOKEN}};
    // The right token with one character more: a comparison that stopped at the end of the
    // expected token would accept it.
    const std::map<std::string, std::string> wrong{{"Authorization", "Bearer " + TOKEN + "x"}};
    // The bodies of the commands and compensation POSTs are well formed and name a joined agent,
    // so the missing token is what keeps them from taking effect.
    const struct {
        const char* method;
        const char* path;
        std::string body;
    } requests[] = {
        {"GET", "/", ""},
        {"GET", "/app.js", ""},
        {"GET", "/api/state", ""},
        {"GET", "/api/agents", ""},
        {"GET", "/api/feed", ""},
        {"GET", "/api/report.csv", ""},
        {"POST", "/api/commands", R"({"command":"play","lead_ms":60000})"},
        {"POST", "/api/compensation", R"({"nickname":"乐队","compensation_ms":7})"},
        {"POST", "/api/update", "{}"},
    };
    for (const auto& r : requests) {
        // Each request is tried with no Authorization header and with the wrong token; both must
        // get the same answer.
        for (const auto& headers : {std::map<std::string, std::string>{}, wrong}) {
            const HttpAnswer answer = http(r.method, rig.url(r.path), r.body, headers);
            EXPECT_EQ(answer.status, 401) << r.method << " " << r.path;
            EXPECT_EQ(answer.header("www-authenticate"), "Bearer") << r.path;
        }
    }
    EXPECT_TRUE(rig.server().commands().empty());
    EXPECT_EQ(rig.server().agents()[0].compensation_ms, 0);

    EXPECT_EQ(http("GET", rig.url("/api/state"), {}, bearer).status, 200);
    EXPECT_EQ(
        http("POST", rig.url("/api/commands"), R"({"command":"test","lead_ms":60000})", bearer)
            .status,
        200);
    // Exactly one: the test command just sent. The play commands refused above left no record.
    EXPECT_EQ(rig.server().commands().size(), 1u);

    // The page's first opening trades the token for a cookie of this server's own.
    EXPECT_EQ(http("GET", rig.url("/?token=" + TOKEN + "x")).status, 401);
    const HttpAnswer opened = http("GET", rig.url("/?token=" + TOKEN));
    // A 303 makes the browser fetch "/" with a GET, so the address it ends on no longer contains
    // the token.
    EXPECT_EQ(opened.status, 303);
    EXPECT_EQ(opened.header("location"), "/");
    // The cookie holds a session value, never the token: every service on this host name
    // would receive it.
    const std::string cookie = opened.header("set-cookie");
    // A Set-Cookie header is name=value followed by attributes after semicolons. A browser sends
    // back just the part before the first one, and so does this test.
    const std::string session = cookie.substr(0, cookie.find(';'));
    EXPECT_TRUE(session.starts_with("velanto_control=")) << cookie;
    EXPECT_EQ(cookie.find(TOKEN), std::string::npos) << cookie;
    // The remainder is compared as a whole, so an added, missing or reordered attribute fails.
    // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps it out of requests started
    // by other sites.
    EXPECT_EQ(cookie.substr(session.size()), "; Path=/; HttpOnly; SameSite=Strict") << "no Secure without TLS";
    const HttpAnswer page = http("GET", rig.url("/"), {}, {{"Cookie", session}});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("排练控制台"), std::string::npos);
    // Each opening draws its own session; the token itself or a made-up session is no cookie.
    const std::string other = http("GET", rig.url("/?token=" + TOKEN)).header("set-cookie");
    EXPECT_NE(other.substr(0, other.find(';')), session);
    // The empty value must not match a session that was never opened, and the longer one must not
    // match by its beginning.
    for (const std::string& forged : {"velanto_control=" + TOKEN, session + "x", std::string("velanto_control=")})
        EXPECT_EQ(http("GET", rig.url("/api/state"), {}, {{"Cookie", forged}}).status, 401) << forged;

    // The token was sent in headers, queries and a cookie above, and the wrong token contains the
    // right one, so lines about refused requests are covered too.
    for (const auto& line : rig.lines()) EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;
}

// Only plain functions are called here, with no server or probe, so this test has no
// SKIP_WITHOUT_TOOLS.
TEST(OperatorAccess, OpenOnLoopbackOnlyAndTokensCompareWhole) {
    EXPECT_FALSE(ControlAccess::for_host("127.0.0.1", std::nullopt).required());
    EXPECT_FALSE(ControlAccess::for_host("localhost", std::nullopt).required());
    EXPECT_FALSE(ControlAccess::for_host("::1", std::nullopt).required());
    for (const char* host : {"0.0.0.0", "192.168.1.20", "::", "stage.local"}) {
        const ControlAccess access = ControlAccess::for_host(host, std::nullopt);
        EXPECT_TRUE(access.required()) << host;
        EXPECT_GE(access.token().size(), 24u) << host;
        // A second call for the same host must give another token, so a caller has to keep the
        // object it got and not ask again.
        EXPECT_NE(access.token(), ControlAccess::for_host(host, std::nullopt).token())
            << "drawn afresh";
    }
    // Against "abcdef" the cases differ in the last character, in the first, by one character too
    // few, by one too many, and by being empty.
    const struct {
        std::string offered;
        bool equal;
    } cases[] = {{"abcdef", true}, {"abcdeF", false},  {"Abcdef", false},
                 {"abcde", false}, {"abcdefg", false}, {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(constant_time_equal(c.offered, "abcdef"), c.equal) << c.offered;
}

TEST(RehearsalReport, OneRowPerAgentItWentToQuotedAndSafeToOpen) {
    RoomServer::CommandRecord fired{"c1", "play", 1000, 0, {"=left", "right", "gone"}, false, {}};
    // The deviation is given by hand as fired_at minus at, 1000.25 - 1000 = 0.25; the report
    // prints what the record holds.
    fired.receipts.push_back({1, "=left", "ok", "", 1000.25, 0.25});
    fired.receipts.push_back({2, "right", "error", "no key, \"stub\"", 999.5, -0.5});
    // It went to one agent and has no receipt, like "gone" above, but being cancelled decides the
    // status of its row.
    const RoomServer::CommandRecord cancelled{"c2", "test", 5000, 0, {"right"}, true, {}};
    // A command that reached nobody still gets a row, with an empty agent, so it does not vanish
    // from the report.
    const RoomServer::CommandRecord unheard{"c3", "pause", 6000, 0, {}, false, {}};
    // Quotes inside a cell are doubled. A nickname starting with '=' gets an apostrophe in front
    // so that a spreadsheet takes it as text, while the number -0.500 keeps its minus sign
    // unmarked. Moments and deviations have three decimals, and lines end in CR LF.
    EXPECT_EQ(report_csv({fired, cancelled, unheard}),
              "\"command_id\",\"command\",\"agent\",\"at\",\"fired_at\",\"deviation_ms\",\"status\",\"detail\"\r\n"
              "\"c1\",\"play\",\"'=left\",\"1000\",\"1000.250\",\"0.250\",\"ok\",\"\"\r\n"
              "\"c1\",\"play\",\"right\",\"1000\",\"999.500\",\"-0.500\",\"error\",\"no key, \"\"stub\"\"\"\r\n"
              "\"c1\",\"play\",\"gone\",\"1000\",\"\",\"\",\"no receipt\",\"\"\r\n"
              "\"c2\",\"test\",\"right\",\"5000\",\"\",\"\",\"cancelled\",\"\"\r\n"
              "\"c3\",\"pause\",\"\",\"6000\",\"\",\"\",\"no agent\",\"\"\r\n");
    // In a locale that separates by semicolons, a nickname stays one cell and runs nothing.
    RoomServer::CommandRecord crafted{"c4", "play", 1000, 0, {}, false, {}};
    // The nickname begins with a letter, so it gets no apostrophe; its quotes are doubled and the
    // surrounding ones hold the semicolon inside the cell. The detail "-1+2" does begin like a
    // formula and is marked.
    crafted.receipts.push_back({1, "a;=HYPERLINK(\"x\")", "ok", "-1+2", 1000, 0});
    crafted.receipts.push_back({2, "@SUM(A1)", "ok", "\ttab", 1000, 0});
    // sent_to is empty in this record, yet both receipts must get their rows.
    const std::string csv = report_csv({crafted});
    EXPECT_NE(csv.find(",\"a;=HYPERLINK(\"\"x\"\")\","), std::string::npos) << csv;
    EXPECT_NE(csv.find(",\"'-1+2\"\r\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",\"'@SUM(A1)\","), std::string::npos) << csv;
    // A leading tab is marked like a formula sign, and the tab itself is kept.
    EXPECT_NE(csv.find(",\"'\ttab\"\r\n"), std::string::npos) << csv;
}
