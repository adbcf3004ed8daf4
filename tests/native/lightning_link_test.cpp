#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "commands/lightning_link.h"

namespace qv {
namespace {

// An invoice and an LNURL from the node's API reference, and an offer of the node double.
constexpr const char* kInvoice =
    "lntb1u1pjlsjnqpp57svjqly7mh5sy84lk67sma4apfnqdm90jdf40np0xchrpq6uxajscqpjsp592kp0fs2ssgpq9h54tsfaj5w342"
    "87v8fezgaw6cr56f076c05glq9q7sqqqqqqqqqqqqqqqqqqqsqqqqqysgqdq6d4ujqenfwfehggrfdemx76trv5mqz9grzjqwfn3p92"
    "78ttzzpe0e00uhyxhned3j5d9acqak5emwfpflp8z2cnflcyamh4dcuhwqqqqqlgqqqqqeqqjqnjpjvnv0p3wvwc6vhzkkgm8kl9r83"
    "7x4p9qupk5ln5tqlm7prrlsy5xd8cf5agae64f53dvm9el0z5hvgcnta4stgmrg7zwfah0nqrqph4ts8l";
constexpr const char* kLnurl =
    "LNURL1DP68GURN8GHJ7MRWW4EXCTNXD9SHG6NPVCHXXMMD9AKXUATJDSKHQCTE8AEK2UMND9HKU0TZV9JR2VM9XV6RVV3JVSUNWDRYXUC"
    "NVDFHV43KVE3KXQCRJDFHX33XGDENX9NRSVTRXCENVC3KV33NGWR9XQURWC3N8YEN2WP4V4JNZV8XSUH";
constexpr const char* kOffer =
    "lno1qsg2v6m5kjmmyp0246cxdryhf4x6vzsrw35hq93pqfdvahwku4hdy6ykduh8jcptdjwmngsck99al0f68nr2muzgjazx7";

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(LightningLink, ReadsEachKindOfRequestInEachSpelling) {
    struct Case {
        std::string link;
        std::string kind;
        std::string request;
    };
    const std::string invoice = kInvoice;
    const std::vector<Case> cases = {
        {"lightning:" + invoice, "invoice", invoice},
        {"LIGHTNING:" + upper(invoice), "invoice", invoice},
        {"Lightning://" + invoice, "invoice", invoice},
        {"lightning:" + invoice + "/", "invoice", invoice},
        {"lightning:" + std::string(kLnurl), "lnurl", lower(kLnurl)},
        {"lightning:" + std::string(kOffer), "offer", kOffer},
        {"lightning:alice@example.com", "address", "alice@example.com"},
        {"lightning:Alice%40Example.COM", "address", "alice@example.com"},
        {"lightning:\xe2\x82\xbf" "bob@pay.example.org", "address", "bob@pay.example.org"},
    };
    for (const auto& c : cases) {
        auto link = parse_lightning_link(c.link);
        ASSERT_TRUE(link) << c.link << ": " << link.error();
        EXPECT_EQ(link->kind, c.kind) << c.link;
        EXPECT_EQ(link->request, c.request) << c.link;
    }
}

TEST(LightningLink, RefusesMalformedLinksWithTheReason) {
    std::string damaged = kInvoice;
    damaged[40] = damaged[40] == 'q' ? 'p' : 'q';
    std::string mixed = kInvoice;
    const auto letter = mixed.find_first_of("acdefghjklmnpqrstuvwxyz", 30);
    mixed[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[letter])));
    const std::string invoice_damaged = "The invoice in the lightning: link is damaged: its checksum does not hold.";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bitcoin:bc1qexample", "This is not a lightning: link."},
        {"https://example.com/lightning:lnbc1", "This is not a lightning: link."},
        {"lightning:", "The lightning: link is empty: it names nothing to pay."},
        {"lightning://  ", "The lightning: link is empty: it names nothing to pay."},
        {"lightning:" + damaged, invoice_damaged},
        {"lightning:" + mixed, invoice_damaged},
        {"lightning:" + std::string(kInvoice) + "?amount=1",
         "The lightning: link carries more than a payment request (a \"?\" or \"#\" part), which Quenvik does not read."},
        {"lightning:lnbc1", invoice_damaged},
        {"lightning:" + std::string(kLnurl).substr(0, 60),
         "The LNURL in the lightning: link is damaged: its checksum does not hold."},
        {"lightning:lno1bad!", "The offer in the lightning: link is damaged: it is not a BOLT 12 offer."},
        {"lightning:alice@@example.com", "The Lightning address in the lightning: link is not of the form name@domain."},
        {"lightning:alice@localhost", "The Lightning address in the lightning: link is not of the form name@domain."},
        {"lightning:al ice@example.com", "The Lightning address in the lightning: link is not of the form name@domain."},
        {"lightning:alice@-example.com", "The Lightning address in the lightning: link is not of the form name@domain."},
        {"lightning:%4", "The lightning: link has a broken percent escape."},
        {"lightning:hello", "The lightning: link holds no invoice, offer, Lightning address or LNURL that Quenvik can read."},
        {"lightning:" + std::string(9000, 'q'), "The lightning: link is too long to be a payment request."},
    };
    for (const auto& [link, error] : cases) {
        auto parsed = parse_lightning_link(link);
        ASSERT_FALSE(parsed) << link.substr(0, 80) << " read as " << parsed->kind;
        EXPECT_EQ(parsed.error(), error) << link.substr(0, 80);
    }
}

struct RecordedEvents : EventEmitter {
    std::vector<std::pair<std::string, json>> seen;
    void emit(std::string_view name, json payload) override { seen.emplace_back(std::string(name), std::move(payload)); }
};

TEST(LightningLink, AStartAnnouncesItsLinksAndLeavesOtherArgumentsAlone) {
    RecordedEvents events;
    const int found = announce_lightning_links(
        {"--verbose", "lightning:alice@example.com", "/tmp/file", "lightning:nope\xff"}, events);
    EXPECT_EQ(found, 2);
    ASSERT_EQ(events.seen.size(), 2u);
    EXPECT_EQ(events.seen[0].first, kLightningLinkEvent);
    EXPECT_EQ(events.seen[0].second.dump(), R"({"kind":"address","request":"alice@example.com"})");
    EXPECT_EQ(events.seen[1].first, kLightningLinkRefusedEvent);
    EXPECT_EQ(events.seen[1].second["link"], "lightning:nope\xEF\xBF\xBD");
    EXPECT_EQ(events.seen[1].second["error"],
              "The lightning: link holds no invoice, offer, Lightning address or LNURL that Quenvik can read.");
}

}  // namespace
}  // namespace qv
