// The one resolver behind both halves of the UDP socket, over stand-in resolver calls: the first
// IPv4 answer is the destination, the first answer when there is none; the lookup asks for
// datagrams of any family with a numeric port; the answer list always goes back; a failed lookup
// keeps the system's words. The real calls send to loopback in test_command_actions.cpp.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/actions/action_error.h"
#include "agent/actions/udp_destination.h"

using namespace velanto;

namespace {

// What the stand-in was asked and what it answers; owned by each test.
struct Journal {
    std::vector<addrinfo*> answers;  // chained in this order; empty: no answer
    int rc = 0;
    std::string host, service;
    addrinfo hints{};
    std::vector<addrinfo*> released;
};

struct StandInResolver {
    using AddrInfo = addrinfo;
    static constexpr int UNSPEC = AF_UNSPEC;
    static constexpr int INET = AF_INET;
    static constexpr int DATAGRAM = SOCK_DGRAM;
    static constexpr int NUMERIC_SERVICE = AI_NUMERICSERV;
    static constexpr int NUMERIC_HOST = AI_NUMERICHOST;
    Journal* journal;

    int lookup(const char* host, const char* service, const addrinfo* hints, addrinfo** found) const {
        journal->host = host;
        journal->service = service;
        journal->hints = *hints;
        for (std::size_t i = 0; i + 1 < journal->answers.size(); ++i)
            journal->answers[i]->ai_next = journal->answers[i + 1];
        if (!journal->answers.empty()) journal->answers.back()->ai_next = nullptr;
        *found = journal->answers.empty() ? nullptr : journal->answers.front();
        return journal->rc;
    }
    void release(addrinfo* found) const { journal->released.push_back(found); }
    std::string lookup_error(int rc) const { return "words for " + std::to_string(rc); }
};

struct V4 {
    sockaddr_in address{};
    addrinfo entry{};
    explicit V4(const char* ip) {
        address.sin_family = AF_INET;
        address.sin_port = htons(9000);
        inet_pton(AF_INET, ip, &address.sin_addr);
        entry.ai_family = AF_INET;
        entry.ai_socktype = SOCK_DGRAM;
        entry.ai_addrlen = sizeof address;
        entry.ai_addr = reinterpret_cast<sockaddr*>(&address);
    }
};

struct V6 {
    sockaddr_in6 address{};
    addrinfo entry{};
    explicit V6(const char* ip) {
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(9000);
        inet_pton(AF_INET6, ip, &address.sin6_addr);
        entry.ai_family = AF_INET6;
        entry.ai_socktype = SOCK_DGRAM;
        entry.ai_addrlen = sizeof address;
        entry.ai_addr = reinterpret_cast<sockaddr*>(&address);
    }
};

TEST(UdpDestination, IPv4ComesFirstWhateverTheSystemsOrderAndEveryListGoesBack) {
    // Most show software listens on IPv4 only; "localhost" lists ::1 first on many systems.
    V4 v4("192.0.2.7");
    V4 other_v4("192.0.2.8");
    V6 v6("2001:db8::7");
    V6 other_v6("2001:db8::8");
    struct Case {
        std::vector<addrinfo*> answers;
        int family;
        const void* chosen;
    } cases[] = {
        {{&v6.entry, &v4.entry, &other_v4.entry}, AF_INET, &v4.address},
        {{&v4.entry, &v6.entry}, AF_INET, &v4.address},
        {{&v6.entry, &other_v6.entry}, AF_INET6, &v6.address},  // an IPv6 literal, or a name of IPv6 only
    };
    for (const Case& c : cases) {
        Journal journal;
        journal.answers = c.answers;
        const auto d = resolve_udp_destination(StandInResolver{&journal}, "both.example", 9000);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->family, c.family);
        EXPECT_EQ(std::memcmp(d->address, c.chosen, d->size), 0);
        EXPECT_EQ(journal.released, std::vector<addrinfo*>{c.answers.front()});
        // Asked as every OSC destination is: any family, datagrams, the port as a number.
        EXPECT_EQ(journal.host, "both.example");
        EXPECT_EQ(journal.service, "9000");
        EXPECT_EQ(journal.hints.ai_family, AF_UNSPEC);
        EXPECT_EQ(journal.hints.ai_socktype, SOCK_DGRAM);
        EXPECT_EQ(journal.hints.ai_flags, AI_NUMERICSERV);
    }
}

TEST(UdpDestination, ANumericOnlyLookupNeverAsksTheResolverAndANameGivesNothing) {
    V4 v4("192.0.2.7");
    Journal journal;
    journal.answers = {&v4.entry};
    EXPECT_TRUE(resolve_udp_destination(StandInResolver{&journal}, "192.0.2.7", 9000, true));
    EXPECT_EQ(journal.hints.ai_flags, AI_NUMERICSERV | AI_NUMERICHOST);
    journal.rc = EAI_NONAME;
    EXPECT_EQ(resolve_udp_destination(StandInResolver{&journal}, "show.example", 9000, true), std::nullopt);
}

TEST(UdpDestination, AFailedLookupKeepsTheSystemsWords) {
    struct Case {
        int rc;
        std::string text;
    } cases[] = {
        {EAI_NONAME, "无法解析 OSC 目标主机「nowhere.invalid」: words for " + std::to_string(EAI_NONAME)},
        // Success without an answer is no destination either.
        {0, "无法解析 OSC 目标主机「nowhere.invalid」: words for 0"},
    };
    for (const auto& c : cases) {
        Journal journal;
        journal.rc = c.rc;
        try {
            resolve_udp_destination(StandInResolver{&journal}, "nowhere.invalid", 53000);
            ADD_FAILURE() << c.text << ": no error";
        } catch (const ActionError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_TRUE(journal.released.empty()) << c.text;
    }
}

}  // namespace
