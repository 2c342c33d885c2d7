// The page and its API behind a password file, /metrics behind a token too,
// as a browser and Prometheus send them.
#include "tests/support/temp_files.h"
#include "tests/tools/web_fixture.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A file only its owner reads, as the credentials should be kept.
void writePrivate(const std::string& path, const std::string& text)
{
    // Opening truncates, so a second call replaces the text, and the temporary stream is closed
    // before the statement ends, so a host signalled afterwards reads all of it.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
}

// A user's line as the password tool people use makes it: SHA-512 crypt, or
// the method `method` names.
std::string userLine(const std::string& name, const std::string& password, const std::string& method = "-6")
{
    Process hashing({"/usr/bin/openssl", "passwd", method, "-salt", "saltsalt", password});
    EXPECT_EQ(hashing.wait(10s), 0) << hashing.err();
    std::string hash = hashing.out();
    while (!hash.empty() && hash.back() == '\n')
        hash.pop_back();
    return name + ":" + hash + "\n";
}

// A whole header line with its CRLF, ready to be placed in a request; the text is encoded as
// given, so a missing or second colon goes through to the server.
std::string basic(const std::string& userAndPassword)
{
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // NUL: the 5 bytes of "alice" need 4 * 2 + 1 = 9.
    std::string encoded(4 * ((userAndPassword.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(userAndPassword.data()),
                                     static_cast<int>(userAndPassword.size()));
    // The returned size leaves out the NUL, 8 for "alice", so this cuts it off before the header
    // is put together.
    encoded.resize(static_cast<std::size_t>(size));
    return "Authorization: Basic " + encoded + "\r\n";
}

// 32 characters, twice the minimum of 16. Cut by one it is still long enough, so that case is
// refused for not matching and not for its length.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A bench-host with two users and a metrics token. Members are destroyed in reverse order, so
// served goes first, while the meter and the files it was started with still exist.
struct Guarded {
    MeterSim sim;
    TempPath history{".db"};
    TempPath users{".users"};
    TempPath token{".token"};
    // A pointer, because the host may start only after the constructor has written both files.
    std::unique_ptr<Served> served;

    Guarded()
    {
        // The colon in bob's password checks that credentials are split at the first colon only:
        // "bob:battery:staple" is user bob with password "battery:staple".
        writePrivate(users.path(), userLine("alice", "right horse") + "\n" + userLine("bob", "battery:staple"));
        writePrivate(token.path(), std::string(kToken) + "\n");
        served = std::make_unique<Served>(std::vector<std::string>{
            "--port", sim.port(), "--interval", "0.2", "--history", history.path(), "--http-auth", users.path(),
            "--metrics-token", token.path()});
    }

    // Opens a new connection for each request, so no answer depends on credentials sent earlier.
    int status(const std::string& target, const std::string& credentials) const
    {
        RawConnection client(served->port);
        EXPECT_TRUE(client.send(getRequest(target, credentials)));
        return client.status(5s);
    }
};

TEST(PageAccess, EveryRouteAsksForAUserAndMetricsTakesTheTokenToo)
{
    Guarded guarded;
    // Waits until readings exist, so the snapshot, series and history routes have something to
    // answer with.
    ASSERT_TRUE(guarded.served->process().waitForLines(2)) << guarded.served->process().err();
    struct Credentials {
        const char* name;
        std::string header;
        int page;     // every route but /metrics
        int metrics;
    };
    // The token opens /metrics and nothing else, while a user's password opens every route. The
    // scheme's name is taken in either case, the token only whole.
    const std::vector<Credentials> table{
        {"none", "", 401, 401},
        {"right", basic("alice:right horse"), 200, 200},
        {"a colon in the password", basic("bob:battery:staple"), 200, 200},
        {"wrong password", basic("alice:wrong horse"), 401, 401},
        {"another's password", basic("alice:battery:staple"), 401, 401},
        {"unknown user", basic("carol:right horse"), 401, 401},
        {"not base64", "Authorization: Basic !!!!\r\n", 401, 401},
        {"no colon", basic("alice"), 401, 401},
        {"the token", std::string("Authorization: Bearer ") + kToken + "\r\n", 401, 200},
        {"the token in lower case", std::string("Authorization: bearer ") + kToken + "\r\n", 401, 200},
        {"a token cut short", std::string("Authorization: Bearer ") + std::string(kToken).substr(1) + "\r\n", 401, 401},
        {"the password as a token", "Authorization: Bearer right horse\r\n", 401, 401},
    };
    const std::vector<std::string> routes{"/", "/app.js", "/favicon.svg", "/api/meters", "/api/quantities",
                                          "/api/site", "/api/meters/1/snapshot", "/api/meters/1/series", "/events",
                                          "/api/history", "/api/history.csv", "/api/history/series?dataId=1",
                                          "/api/outages", "/metrics"};
    // 12 credentials on 14 routes make 168 requests; a route added to the server is covered only
    // once it is listed above.
    for (const Credentials& given : table)
        for (const std::string& route : routes)
            EXPECT_EQ(guarded.status(route, given.header), route == "/metrics" ? given.metrics : given.page)
                << given.name << " on " << route;

    // The browser is told what to ask for; Prometheus, which scheme.
    RawConnection page(guarded.served->port);
    ASSERT_TRUE(page.send(getRequest("/")));
    const std::string refused = page.rest(5s);
    EXPECT_NE(refused.find("\r\nWWW-Authenticate: Basic realm=\"bench-host\", charset=\"UTF-8\"\r\n"),
              std::string::npos) << refused;
    // The page's refusal must not offer Bearer, as the token does not open the page.
    EXPECT_EQ(refused.find("Bearer"), std::string::npos) << refused;
    RawConnection scrape(guarded.served->port);
    ASSERT_TRUE(scrape.send(getRequest("/metrics")));
    EXPECT_NE(scrape.rest(5s).find("\r\nWWW-Authenticate: Bearer realm=\"bench-host\"\r\n"), std::string::npos);
}

TEST(PageAccess, SighupReadsTheUsersAgainAndKeepsThemWhenTheFileIsAtFault)
{
    Guarded guarded;
    Process& host = guarded.served->process();
    const std::string before = basic("alice:right horse");
    const std::string after = basic("alice:new horse");
    // Replaces the file under the running host; the old password holds until the signal makes it
    // read again.
    writePrivate(guarded.users.path(), userLine("alice", "new horse"));
    host.signal(SIGHUP);
    // The message marks the end of the reload; a request sent before it could still be judged by
    // the old users.
    ASSERT_TRUE(host.waitForSaying("the page's users and token were read again")) << host.err();
    EXPECT_EQ(guarded.status("/api/meters", after), 200);
    EXPECT_EQ(guarded.status("/api/meters", before), 401) << "a password replaced is no longer taken";

    // A plain password where the hash belongs, so the file is refused as a whole.
    writePrivate(guarded.users.path(), "alice:new horse\n");
    host.signal(SIGHUP);
    ASSERT_TRUE(host.waitForSaying("line 1: the hash of 'alice' is not one crypt(3) knows")) << host.err();
    EXPECT_NE(host.err().find("those read before still hold"), std::string::npos) << host.err();
    // The users kept are those of the last good read, not those from the start: it is the new
    // password that still works.
    EXPECT_EQ(guarded.status("/api/meters", after), 200);
}

// A reload ends the event streams of a user whose password changed, and
// of one removed; those it allows as before go on.
TEST(PageAccess, AReloadEndsTheStreamsOfUsersItNoLongerAllows)
{
    Guarded guarded;
    Process& host = guarded.served->process();
    ASSERT_TRUE(host.waitForLines(2)) << host.err();
    writePrivate(guarded.users.path(), userLine("alice", "right horse") + userLine("bob", "battery:staple") +
                                           userLine("carol", "correct"));
    host.signal(SIGHUP);
    ASSERT_TRUE(host.waitForSaying("the page's users and token were read again")) << host.err();
    const auto stream = [&](const std::string& who) {
        auto events = std::make_unique<RawConnection>(guarded.served->port);
        EXPECT_TRUE(events->send("GET /events HTTP/1.1\r\nHost: {host}\r\n" + basic(who) + "\r\n"));
        EXPECT_EQ(events->status(5s), 200) << who;
        return events;
    };
    auto alice = stream("alice:right horse"), bob = stream("bob:battery:staple"), carol = stream("carol:correct");
    // Alice's password changed, Carol removed, Bob as he was.
    writePrivate(guarded.users.path(), userLine("alice", "new horse") + userLine("bob", "battery:staple"));
    host.signal(SIGHUP);
    ASSERT_TRUE(host.waitForSaying("the page's users and token were read again", 20s, 2)) << host.err();
    EXPECT_TRUE(alice->closedByServer(5s)) << "a stream of a password no longer right";
    EXPECT_TRUE(carol->closedByServer(5s)) << "a stream of a user removed";
    EXPECT_FALSE(bob->closedByServer(3s)) << "a stream of a user allowed as before";
}

// A yescrypt hash at the system's default cost, as mkpasswd makes one.
std::string yescryptLine(const std::string& name, const std::string& password)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data work{};
    EXPECT_NE(crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting), nullptr);
    const char* hash = crypt_rn(password.c_str(), setting, &work, sizeof work);
    EXPECT_NE(hash, nullptr);
    return name + ":" + (hash != nullptr ? hash : "") + "\n";
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// With a fast hash and a slow one in the file, a name that is not there
// takes as long as the slow one: the time of a refusal tells no name.
TEST(PageAccess, ANameThatIsNotThereCostsTheSlowestHashOfTheFile)
{
    MeterSim sim;
    TempPath users(".users");
    writePrivate(users.path(), userLine("fast", "right horse") + yescryptLine("slow", "right horse"));
    Served served({"--port", sim.port(), "--interval", "0.2", "--http-auth", users.path()});
    const auto took = [&](const std::string& credentials) {
        const auto from = std::chrono::steady_clock::now();
        RawConnection client(served.port);
        EXPECT_TRUE(client.send(getRequest("/api/site", credentials)));
        EXPECT_EQ(client.status(10s), 401);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    };
    // Interleaved, so that a busy moment costs each alike.
    std::vector<double> fast, slow, nobody;
    for (int round = 0; round < 15; ++round) {
        fast.push_back(took(basic("fast:wrong")));
        slow.push_back(took(basic("slow:wrong")));
        nobody.push_back(took(basic("nobody:wrong")));
    }
    ASSERT_GT(median(slow), 3 * median(fast)) << "the file's two methods differ in cost";
    EXPECT_GT(median(nobody), median(slow) / 2) << "an unknown name costs the slow hash";
    EXPECT_GT(median(nobody), 2 * median(fast)) << "an unknown name costs more than the fast hash";
}

// Guesses from four addresses: each is checked a few times, then held back
// ever longer and answered 429 without a hash; the owner, from the box,
// logs in meanwhile as fast as ever.
TEST(PageAccess, GuessesFromOtherAddressesAreHeldBackAndTheOwnerIsNot)
{
    Guarded guarded;
    ASSERT_TRUE(guarded.served->process().waitForLines(2)) << guarded.served->process().err();
    std::atomic<bool> over{false};
    struct Tally {
        int checked = 0;  // 401: its password was hashed
        int heldBack = 0;
        bool saidWhen = false;
    };
    std::vector<Tally> tallies(4);
    std::vector<std::thread> guessers;
    const std::string from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (std::size_t k = 0; k < tallies.size(); ++k)
        guessers.emplace_back([&, k] {
            for (int guess = 0; !over; ++guess) {
                RawConnection client(guarded.served->port, from[k].c_str());
                client.send(getRequest("/api/site", basic("alice:guess " + std::to_string(guess))));
                const std::string answer = client.rest(10s);
                if (answer.rfind("HTTP/1.1 401 ", 0) == 0)
                    ++tallies[k].checked;
                if (answer.rfind("HTTP/1.1 429 ", 0) == 0) {
                    ++tallies[k].heldBack;
                    tallies[k].saidWhen = tallies[k].saidWhen || answer.find("\r\nRetry-After: ") != std::string::npos;
                }
            }
        });
    std::this_thread::sleep_for(1s);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(guarded.status("/api/site", basic("alice:right horse")), 200);
    const auto owner = std::chrono::steady_clock::now() - asked;
    std::this_thread::sleep_for(2s);
    over = true;
    for (std::thread& guesser : guessers)
        guesser.join();
    EXPECT_LT(owner, 2s) << "the owner's login waited behind the guesses";
    for (const Tally& tally : tallies) {
        // In about 3 s: three free guesses, then one after 1 s, 2 s, ...
        EXPECT_LE(tally.checked, 7);
        EXPECT_GT(tally.heldBack, 10);
        EXPECT_TRUE(tally.saidWhen) << "a 429 says when to try again";
    }
}

TEST(PageAccess, FilesAtFaultAreRefusedAtStartWithTheirPlace)
{
    MeterSim sim;
    TempPath file(".secret");
    struct Fault {
        const char* option;
        std::string text;
        const char* said;
    };
    const std::vector<Fault> faults{
        {"--http-auth", "alice:right horse\n", "line 1: the hash of 'alice' is not one crypt(3) knows"},
        {"--http-auth", "\nalice:abJnggxhB/yWI\n", "line 2: the hash of 'alice' is of a method too weak"},
        {"--http-auth", "alice\n", "line 1: each line is NAME:HASH"},
        {"--http-auth", userLine("alice", "a", "-5"), "line 1: the hash of 'alice' is of a method too weak"},
        {"--http-auth", "\n\n", "names no user"},
        {"--http-auth", userLine("alice", "a") + userLine("alice", "b"), "line 2: user 'alice' is named twice"},
        {"--metrics-token", "short\n", "a token of at least 16 characters"},
        {"--metrics-token", "", "a token of at least 16 characters"},
    };
    for (const Fault& fault : faults) {
        writePrivate(file.path(), fault.text);
        Process host(benchHost({"--port", sim.port(), "--polls", "1", "--http", "0", fault.option, file.path()}));
        EXPECT_EQ(host.wait(20s), 2) << fault.said;
        EXPECT_NE(host.err().find(fault.said), std::string::npos) << host.err();
    }
    // Where the file is not, it says so; where others may read it, it warns.
    Process missing(benchHost({"--port", sim.port(), "--polls", "1", "--http", "0", "--http-auth", "/nonexistent/users"}));
    EXPECT_EQ(missing.wait(20s), 2);
    EXPECT_NE(missing.err().find("--http-auth: /nonexistent/users cannot be read"), std::string::npos) << missing.err();
    writePrivate(file.path(), userLine("alice", "a"));
    ::chmod(file.path().c_str(), 0644);
    Process open(benchHost({"--port", sim.port(), "--polls", "1", "--http", "0", "--http-auth", file.path()}));
    EXPECT_EQ(open.wait(20s), 0) << open.err();
    EXPECT_NE(open.err().find("can be read by other users (mode 0644); keep it to its owner: chmod 600"),
              std::string::npos) << open.err();
    EXPECT_EQ(open.err().find("costs less than"), std::string::npos) << "a hash at its method's default cost";
    // A cost below the method's default is taken, and warned of.
    crypt_data work{};
    const char* cheap = crypt_rn("a", "$6$rounds=1000$saltsaltsalt$", &work, sizeof work);
    ASSERT_NE(cheap, nullptr);
    writePrivate(file.path(), std::string("alice:") + cheap + "\n");
    Process light(benchHost({"--port", sim.port(), "--polls", "1", "--http", "0", "--http-auth", file.path()}));
    EXPECT_EQ(light.wait(20s), 0) << light.err();
    EXPECT_NE(light.err().find("the hash of 'alice' costs less than its method's default"), std::string::npos)
        << light.err();
}

}  // namespace
