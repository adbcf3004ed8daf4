/*
 * Finds the processes behind a listening TCP port by reading the kernel's tables under /proc as
 * text. local_listeners parses the socket tables and keeps the rows a connection would reach; the
 * inode and uid of such a row are what socket_holders needs to search the processes' open
 * descriptors. Nothing is cached, so an answer is a snapshot, and a process may end between two
 * steps. Malformed rows and processes that cannot be read are skipped instead of failing the whole
 * search.
 */
#include "os/listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace qv::os {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The fields are views into `line`, so the text behind it must outlive them. Runs of blanks count
// as one separator and give no empty fields.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) break;
        const auto end = line.find_first_of(" \t\r", start);
        fields.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        at = end == std::string_view::npos ? line.size() : end;
    }
    return fields;
}

// The whole text must be one number that fits `Number`. from_chars stops at the first foreign
// character, so "12ab" is refused by the check on `end`, yet `out` already holds 12: use it only
// after a true answer.
template <typename Number>
bool parse_number(std::string_view text, int base, Number& out) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of an address as the number its bytes make in this
// machine's order, so the bytes come back by laying the number out in memory again.
bool parse_address(std::string_view hex, bool ipv6, std::array<std::uint8_t, 16>& out) {
    const std::size_t words = ipv6 ? 4 : 1;
    // Each 32-bit word is printed as 8 hex digits, so an IPv4 address has 8 and an IPv6 address
    // 32.
    if (hex.size() != words * 8) return false;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t first = 0;
    if (!ipv6) {
        std::memcpy(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
        first = 12;
    }
    for (std::size_t word = 0; word < words; ++word) {
        std::uint32_t value = 0;
        if (!parse_number(hex.substr(word * 8, 8), 16, value)) return false;
        std::memcpy(bytes.data() + first + word * 4, &value, sizeof value);
    }
    out = bytes;
    return true;
}

std::array<std::uint8_t, 16> mapped(std::array<std::uint8_t, 4> ipv4) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(bytes.data() + 12, ipv4.data(), ipv4.size());
    return bytes;
}

// Streams to the end of the file instead of asking for its size first, because files under /proc
// report a size of 0.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return contents.str();
}

std::optional<std::string> read_link(const std::filesystem::path& path) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(path, error);
    if (error) return std::nullopt;
    return target.string();
}

// The effective user of a process, from the "Uid:" line of its status (real, effective,
// saved, file-system user).
std::optional<uid_t> effective_uid(const std::filesystem::path& process) {
    auto status = read_whole(process / "status");
    if (!status) return std::nullopt;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Uid:")) continue;
        // With "Uid:" cut off, field 0 is the real user and field 1 the effective one: "Uid: 1000
        // 0 0 0" answers 0.
        const auto fields = split_spaces(std::string_view(line).substr(4));
        uid_t uid = 0;
        if (fields.size() >= 2 && parse_number(fields[1], 10, uid)) return uid;
        return std::nullopt;
    }
    return std::nullopt;
}

// Each entry in the fd folder is a link, and a socket's link text is "socket:[inode]", which is
// compared with `wanted`. A folder that cannot be opened counts as not holding the socket.
bool holds_socket(const std::filesystem::path& process, const std::string& wanted) {
    const auto fds = process / "fd";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fds.c_str()), ::closedir);
    if (!dir) return false;
    // The longest text that can match is 29 bytes ("socket:[", 20 digits, "]"), so a link cut off
    // at 64 cannot match by mistake. readlink adds no NUL, hence the explicit length below.
    char target[64];
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        const auto link = fds / entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == wanted) {
            return true;
        }
    }
    return false;
}

// Each part is looked up on its own, so one that cannot be read stays empty without losing the
// rest.
SocketHolder describe(pid_t pid, uid_t uid, const std::filesystem::path& process) {
    SocketHolder holder{.pid = pid, .uid = uid};
    holder.executable = read_link(process / "exe").value_or("");
    // The id comes through the exe link itself, not the path text, so it still names the running
    // file after that path has been replaced or deleted.
    holder.executable_id = file_id(process / "exe");
    if (auto command_line = read_whole(process / "cmdline")) {
        // Arguments are separated, and ended, by NUL bytes.
        const auto first_end = command_line->find('\0');
        // Something must follow the first NUL: "prog" and its NUL are 5 bytes with first_end 4, so
        // there is no first argument to take.
        if (first_end != std::string::npos && first_end + 1 < command_line->size()) {
            const auto second_end = command_line->find('\0', first_end + 1);
            std::string script = command_line->substr(first_end + 1, second_end - first_end - 1);
            if (!script.empty()) {
                const std::filesystem::path script_path =
                    script.front() == '/' ? std::filesystem::path(script) : process / "cwd" / script;
                // `script` is kept even when no such file is found, for example when the argument
                // is an option; only the id stays empty then. The path is built before the text is
                // moved away.
                holder.script_id = file_id(script_path);
                holder.script = std::move(script);
            }
        }
    }
    return holder;
}

}  // namespace

std::optional<FileId> file_id(const std::filesystem::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileId{info.st_dev, info.st_ino};
}

std::vector<TcpSocket> parse_tcp_table(std::string_view text, bool ipv6) {
    std::vector<TcpSocket> rows;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto fields = split_spaces(text.substr(0, end));
        // The line and its newline are dropped before any check can skip the row, so the loop
        // always moves on; a last line without a newline empties the text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
        if (fields.size() < 10 || !fields[0].ends_with(':')) continue;
        const auto local = fields[1];
        const auto colon = local.find(':');
        if (colon == std::string_view::npos) continue;
        // Address, port and state are hexadecimal, while uid and inode are decimal. A value too
        // large for its field drops the row.
        TcpSocket row;
        if (!parse_address(local.substr(0, colon), ipv6, row.address) ||
            !parse_number(local.substr(colon + 1), 16, row.port) ||
            !parse_number(fields[3], 16, row.state) || !parse_number(fields[7], 10, row.uid) ||
            !parse_number(fields[9], 10, row.inode)) {
            continue;
        }
        rows.push_back(row);
    }
    return rows;
}

std::vector<TcpSocket> listeners_reaching(std::span<const TcpSocket> table,
                                          std::array<std::uint8_t, 4> ipv4, std::uint16_t port) {
    const auto exact = mapped(ipv4);
    const auto any_ipv4 = mapped({0, 0, 0, 0});
    const std::array<std::uint8_t, 16> any_ipv6{};
    for (const auto& address : {exact, any_ipv4, any_ipv6}) {
        std::vector<TcpSocket> found;
        for (const auto& row : table) {
            if (row.state == kTcpListen && row.port == port && row.address == address) {
                found.push_back(row);
            }
        }
        if (!found.empty()) return found;
    }
    return {};
}

std::expected<std::vector<TcpSocket>, std::string> local_listeners(const std::string& ipv4_text,
                                                                   std::uint16_t port) {
    std::array<std::uint8_t, 4> ipv4{};
    // Only four-part dotted text passes; "localhost" and "127.1" are refused.
    if (::inet_pton(AF_INET, ipv4_text.c_str(), ipv4.data()) != 1) {
        return std::unexpected("not an IPv4 address: " + ipv4_text);
    }
#if defined(__linux__)
    auto ipv4_table = read_whole("/proc/net/tcp");
    if (!ipv4_table) return std::unexpected(std::string("cannot read /proc/net/tcp"));
    auto table = parse_tcp_table(*ipv4_table, false);
    // A system without IPv6 has no second table, and nothing can listen there.
    if (auto ipv6_table = read_whole("/proc/net/tcp6")) {
        auto rows = parse_tcp_table(*ipv6_table, true);
        table.insert(table.end(), rows.begin(), rows.end());
    }
    return listeners_reaching(table, ipv4, port);
#else
    (void)port;
    return std::unexpected(std::string("this system does not show who owns a listening socket"));
#endif
}

uid_t effective_user() { return ::geteuid(); }

// A socket can be shared by several processes, for example after a fork, so the scan does not stop
// at the first holder. An unreadable /proc gives an empty list, the same as no holder.
std::vector<SocketHolder> socket_holders(std::uint64_t inode, uid_t uid) {
    std::vector<SocketHolder> holders;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return holders;
    while (const dirent* entry = ::readdir(proc.get())) {
        pid_t pid = 0;
        // Entries that are not processes, such as "self" or "net", fail to parse as a number.
        if (!parse_number(std::string_view(entry->d_name), 10, pid) || pid <= 0) continue;
        const std::filesystem::path process = std::filesystem::path("/proc") / entry->d_name;
        // A process's folder belongs to its effective user; looking only into this
        // user's processes keeps the scan short, and another user's could not be
        // opened anyway unless this program runs as the administrator.
        struct stat info{};
        if (::stat(process.c_str(), &info) != 0 || info.st_uid != uid) continue;
        if (!holds_socket(process, wanted)) continue;
        const auto owner = effective_uid(process);
        if (!owner) continue;  // it ended while being looked at
        holders.push_back(describe(pid, *owner, process));
    }
    return holders;
}

}  // namespace qv::os
