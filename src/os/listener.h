// Who is behind a TCP port on this machine: the kernel's socket tables name the owner and
// inode of every listening socket, and the process table names the processes that hold
// such a socket open and the programs they run.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::os {

// The identity of a file whatever path reaches it: two paths name the same program when
// their ids are equal, through links and relative paths alike.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// The id of the file `path` names (links followed), or nothing when it cannot be read.
std::optional<FileId> file_id(const std::filesystem::path& path);

// One row of the kernel's TCP socket table. An IPv4 row's address is kept in its
// IPv4-mapped IPv6 form (::ffff:a.b.c.d), so rows of both tables compare alike.
struct TcpSocket {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    unsigned state = 0;  // the kernel's TCP state number; 0x0A is a listening socket
    uid_t uid = 0;
    std::uint64_t inode = 0;
    bool operator==(const TcpSocket&) const = default;
};

inline constexpr unsigned kTcpListen = 0x0A;

// The rows of /proc/net/tcp (`ipv6` false) or /proc/net/tcp6 (`ipv6` true). The heading
// line and any row that does not have the kernel's form are left out.
std::vector<TcpSocket> parse_tcp_table(std::string_view text, bool ipv6);

// The listening sockets among `table` that a connection to `ipv4`:`port` would reach, the
// way the kernel chooses: sockets bound to exactly that address (in IPv4 or IPv4-mapped
// form) win; only when there are none do sockets bound to the IPv4 wildcard, and only
// without those the IPv6 wildcard (which accepts IPv4 unless it is IPv6-only; the table
// does not say, so such a socket is counted). Empty when nothing listens there.
std::vector<TcpSocket> listeners_reaching(std::span<const TcpSocket> table,
                                          std::array<std::uint8_t, 4> ipv4, std::uint16_t port);

// The listening sockets that a connection to `ipv4` (dotted text, e.g. "127.0.0.1"):`port`
// on this machine would reach, read from the kernel's tables now. The error says why the
// tables cannot be read or the address is not an IPv4 address.
std::expected<std::vector<TcpSocket>, std::string> local_listeners(const std::string& ipv4,
                                                                   std::uint16_t port);

// The effective user of this process.
uid_t effective_user();

// A process that holds a given socket open, as far as the system lets this program see.
struct SocketHolder {
    pid_t pid = 0;
    uid_t uid = 0;  // its effective user
    // The program it runs, as the system names it (a replaced file ends in " (deleted)").
    std::string executable{};
    std::optional<FileId> executable_id{};
    // Its command line's first argument, which is the script when the program is an
    // interpreter run through a script's "#!" line; a relative one is taken from the
    // process's working folder.
    std::optional<std::string> script{};
    std::optional<FileId> script_id{};
};

// The processes of user `uid` that hold the socket with inode `inode` open. Processes of
// other users are not looked into, so their sockets are never found here.
std::vector<SocketHolder> socket_holders(std::uint64_t inode, uid_t uid);

}  // namespace qv::os
