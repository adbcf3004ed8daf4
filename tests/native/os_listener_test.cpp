/*
 * Tests the path from a TCP address to the process that listens on it. Fixed sample tables check
 * how rows become TcpSocket values and how listeners_reaching picks among them. The last test then
 * walks the whole path on a live socket: local_listeners gives an owner and an inode, and
 * socket_holders turns that inode into a process. IPv4 addresses are held in 16-byte mapped form
 * throughout, so sockets from both tables can be compared directly.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>

#include "os/listener.h"
#include "os/process.h"

namespace qv::os {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

// Builds the IPv4-mapped IPv6 form, ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the four
// IPv4 bytes.
constexpr Bytes mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
// Sixteen zero bytes. This is not the same value as mapped(0, 0, 0, 0), which has 0xff in bytes 10
// and 11, and that difference lets the matching rules rank the IPv4 wildcard above the IPv6 one.
constexpr Bytes kIpv6Any{};
constexpr Bytes kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Rows as this machine's kernel writes them (x86-64, so each address word appears with
// its bytes reversed), trailing blanks included.
constexpr const char* kTcpTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode                                                     \n"
    "   0: 0100007F:260C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
    "0 48213 1 0000000000000000 100 0 0 10 0                     \n"
    "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
    "0 1088 1 000000004a29e2b4 100 0 0 10 0                      \n"
    "   2: 0100007F:260C 0100007F:B7E2 01 00000000:00000000 00:00000000 00000000  1000        "
    "0 48990 1 00000000d5177412 20 4 30 10 -1                    \n"
    "   3: 0100007F:B7DA 0100007F:260C 06 00000000:00000000 03:0000034A 00000000     0        "
    "0 0 3 00000000277f32f0                                      \n"
    "   4: 0A00020F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        "
    "0 7311 1 0000000000000000 100 0 0 10 0\n"
    // Not the kernel's form: a short row and one with a word that is not hexadecimal.
    "   5: 0100007F:260C 00000000:0000 0A\n"
    "   6: 0100007G:260C 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 9 1\n";

// Row 1 is an IPv4 address inside the IPv6 table. Reversing each 32-bit word turns FFFF0000 into
// 00 00 ff ff and 0100007F into 7f 00 00 01, which together make mapped(127, 0, 0, 1).
constexpr const char* kTcp6Table =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:260C 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1001        0 51230 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:260C 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1002        0 51231 1 0000000000000000 100 0 0 10 0\n"
    "   2: 00000000000000000000000001000000:0277 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 2211 1 0000000000000000 100 0 0 10 0\n";

TEST(ParseTcpTable, ReadsTheKernelsRowsAndSkipsAnythingElse) {
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "the sample rows are those of a little-endian machine";
    }
    const std::vector<TcpSocket> ipv4 = {
        {mapped(127, 0, 0, 1), 9740, kTcpListen, 1000, 48213},
        {mapped(0, 0, 0, 0), 22, kTcpListen, 0, 1088},
        {mapped(127, 0, 0, 1), 9740, 0x01, 1000, 48990},
        {mapped(127, 0, 0, 1), 47066, 0x06, 0, 0},
        {mapped(15, 2, 0, 10), 80, kTcpListen, 65534, 7311},
    };
    EXPECT_EQ(parse_tcp_table(kTcpTable, false), ipv4);

    // The same port, 9740, appears on the wildcard and on the mapped loopback address, and the two
    // must stay separate entries. In the last row 0277 is 2 * 256 + 119 = 631.
    const std::vector<TcpSocket> ipv6 = {
        {kIpv6Any, 9740, kTcpListen, 1001, 51230},
        {mapped(127, 0, 0, 1), 9740, kTcpListen, 1002, 51231},
        {kIpv6Loopback, 631, kTcpListen, 0, 2211},
    };
    EXPECT_EQ(parse_tcp_table(kTcp6Table, true), ipv6);

    // Each table's rows have their own address width; the other's do not parse.
    EXPECT_TRUE(parse_tcp_table(kTcp6Table, false).empty());
    EXPECT_TRUE(parse_tcp_table(kTcpTable, true).empty());
    EXPECT_TRUE(parse_tcp_table("", false).empty());
}

// The order of preference is the exact address, then the IPv4 wildcard, then the IPv6 wildcard,
// and a lower rank counts only when the higher ones are empty. Within a rank each match is
// returned, in table order.
TEST(ListenersReaching, PicksTheSocketsTheKernelWouldConnectTo) {
    const TcpSocket exact{mapped(127, 0, 0, 1), 9740, kTcpListen, 1000, 1};
    // Differs from exact in its inode alone, so the case that holds both proves that equal
    // addresses are not merged into one result.
    const TcpSocket exact_mapped{mapped(127, 0, 0, 1), 9740, kTcpListen, 1000, 2};
    const TcpSocket any_ipv4{mapped(0, 0, 0, 0), 9740, kTcpListen, 1001, 3};
    const TcpSocket any_ipv6{kIpv6Any, 9740, kTcpListen, 1002, 4};
    const TcpSocket other_loopback{mapped(127, 0, 0, 2), 9740, kTcpListen, 1003, 5};
    const TcpSocket ipv6_loopback{kIpv6Loopback, 9740, kTcpListen, 1004, 6};
    const TcpSocket other_port{mapped(127, 0, 0, 1), 9741, kTcpListen, 1005, 7};
    // Address and port match the request exactly, but the state is 0x01 and not kTcpListen, so it
    // must never be picked.
    const TcpSocket connected{mapped(127, 0, 0, 1), 9740, 0x01, 1006, 8};
    struct Case {
        const char* name;
        std::vector<TcpSocket> table;
        std::vector<TcpSocket> reached;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"only_strangers_elsewhere", {other_loopback, ipv6_loopback, other_port, connected}, {}},
        {"exact_beats_wildcards", {any_ipv6, any_ipv4, exact}, {exact}},
        {"exact_in_both_tables", {exact, any_ipv4, exact_mapped}, {exact, exact_mapped}},
        {"ipv4_wildcard_beats_ipv6", {any_ipv6, any_ipv4, other_loopback}, {any_ipv4}},
        {"ipv6_wildcard_last", {any_ipv6, ipv6_loopback, connected}, {any_ipv6}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listeners_reaching(c.table, {127, 0, 0, 1}, 9740), c.reached) << c.name;
    }
}

TEST(LocalListeners, FindsThisProcessBehindItsOwnListeningSocket) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the initialiser, so the kernel assigns a free one; getsockname
    // then reads it back. A fixed port could collide with another program.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto port = ntohs(address.sin_port);

    // Bound but not yet listening: nothing to connect to.
    auto before = local_listeners("127.0.0.1", port);
    ASSERT_TRUE(before) << before.error();
    EXPECT_TRUE(before->empty());

    ASSERT_EQ(::listen(fd, 4), 0);
    auto found = local_listeners("127.0.0.1", port);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].uid, effective_user());
    EXPECT_NE((*found)[0].inode, 0u);

    // The inode is the link between the socket table and a process's open descriptors. Exactly one
    // holder is expected because this process alone has the socket open; a child that inherited it
    // would count too, which SOCK_CLOEXEC prevents across exec.
    const auto holders = socket_holders((*found)[0].inode, effective_user());
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, ::getpid());
    EXPECT_EQ(holders[0].uid, effective_user());
    EXPECT_EQ(holders[0].executable, current_executable()->string());
    EXPECT_EQ(holders[0].executable_id, file_id(*current_executable()));
    // Another user's processes are never looked into.
    EXPECT_TRUE(socket_holders((*found)[0].inode, effective_user() + 1).empty());
    ::close(fd);

    // With the socket closed the lookup still succeeds, with an empty list, while a host name in
    // place of a numeric address is an error. Callers can therefore tell "nobody listens" from
    // "could not ask".
    EXPECT_TRUE(local_listeners("127.0.0.1", port)->empty());
    EXPECT_FALSE(local_listeners("localhost", port));
}

}  // namespace
}  // namespace qv::os
