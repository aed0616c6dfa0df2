// The one resolver behind both halves of the UDP socket, over stand-in resolver calls: the first
// answer is the destination, so the system's order decides between IPv4 and IPv6; the lookup asks
// for datagrams of any family with a numeric port; the answer list always goes back; a failed
// lookup keeps the system's words. The real calls send to loopback in test_command_actions.cpp.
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
    static constexpr int DATAGRAM = SOCK_DGRAM;
    static constexpr int NUMERIC_SERVICE = AI_NUMERICSERV;
    Journal* journal;

    int lookup(const char* host, const char* service, const addrinfo* hints, addrinfo** found) const {
        journal->host = host;
        journal->service = service;
        journal->hints = *hints;
        for (std::size_t i = 0; i + 1 < journal->answers.size(); ++i)
            journal->answers[i]->ai_next = journal->answers[i + 1];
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

template <class Address>
bool same_address(const UdpDestination& d, const Address& a) {
    return d.size == sizeof a.address && std::memcmp(d.address, &a.address, sizeof a.address) == 0;
}

TEST(UdpDestination, TheFirstAnswerDecidesTheFamilyAndEveryListGoesBack) {
    V4 v4("192.0.2.7");
    V6 v6("2001:db8::7");
    {
        Journal journal;
        journal.answers = {&v6.entry, &v4.entry};
        const UdpDestination d = resolve_udp_destination(StandInResolver{&journal}, "both.example", 9000);
        EXPECT_EQ(d.family, AF_INET6);
        EXPECT_TRUE(same_address(d, v6));
        EXPECT_EQ(journal.released, std::vector<addrinfo*>{&v6.entry});
        // Asked as every OSC destination is: any family, datagrams, the port as a number.
        EXPECT_EQ(journal.host, "both.example");
        EXPECT_EQ(journal.service, "9000");
        EXPECT_EQ(journal.hints.ai_family, AF_UNSPEC);
        EXPECT_EQ(journal.hints.ai_socktype, SOCK_DGRAM);
        EXPECT_EQ(journal.hints.ai_flags, AI_NUMERICSERV);
    }
    {
        Journal journal;
        journal.answers = {&v4.entry, &v6.entry};
        const UdpDestination d = resolve_udp_destination(StandInResolver{&journal}, "both.example", 9000);
        EXPECT_EQ(d.family, AF_INET);
        EXPECT_TRUE(same_address(d, v4));
        EXPECT_EQ(journal.released, std::vector<addrinfo*>{&v4.entry});
    }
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
