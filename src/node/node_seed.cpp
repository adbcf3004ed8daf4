#include "node/node_seed.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "net/http_client.h"
#include "net/utf8.h"
#include "os/listener.h"

namespace qv::node {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSeedFile = "seed.dat";
constexpr long kAskLimitMs = 10000;
constexpr auto kStopWait = std::chrono::seconds(15);

std::string aside_name(std::time_t now, int counter) {
    std::tm t{};
    localtime_r(&now, &t);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    std::string name = std::string("seed-") + stamp;
    if (counter > 0) name += "-" + std::to_string(counter + 1);
    return name + ".dat";
}

// The count of entries in a JSON array answer; `paid_only` skips payments that were never
// paid (a mere invoice is no payment).
std::expected<std::size_t, std::string> count_entries(const std::string& body, bool paid_only) {
    auto parsed = json::parse(body, nullptr, false);
    if (!parsed.is_array()) return std::unexpected("the node's answer is not a list");
    std::size_t count = 0;
    for (const auto& item : parsed) {
        if (paid_only && item.is_object() && item.contains("isPaid") && item["isPaid"] == false) continue;
        ++count;
    }
    return count;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_seed_file(const fs::path& data_dir) {
    if (data_dir.empty()) return std::unexpected("no home folder is known for this user");
    const fs::path path = data_dir / kSeedFile;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(path.string() + ": " + std::strerror(errno));
    }
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::unexpected(path.string() + ": could not be read");
    return std::optional<std::string>(std::string(net::trim(out.str())));
}

std::expected<std::optional<fs::path>, std::string> replace_seed_file(const fs::path& data_dir,
                                                                      std::string_view words, std::time_t now) {
    if (data_dir.empty()) return std::unexpected("no home folder is known for this user");
    const fs::path path = data_dir / kSeedFile;
    std::optional<fs::path> kept;
    if (os::path_exists(path) || fs::is_symlink(path)) {
        // A second name for the old seed first: link() never replaces, so no earlier copy is
        // lost, and the old seed stays where it was until the new one takes its place whole.
        for (int counter = 0; counter < 1000 && !kept; ++counter) {
            const fs::path aside = data_dir / aside_name(now, counter);
            if (::link(path.c_str(), aside.c_str()) == 0) {
                kept = aside;
            } else if (errno != EEXIST) {
                return std::unexpected("the node's old seed could not be kept aside: " + aside.string() + ": " +
                                       std::strerror(errno));
            }
        }
        if (!kept) return std::unexpected("the node's old seed could not be kept aside: no free name");
        if (auto written = os::write_file_atomically(path, words, 0600); !written) {
            return std::unexpected(written.error());
        }
        return kept;
    }
    auto created = os::create_file_atomically(path, words, 0600);
    if (!created) return std::unexpected(created.error());
    if (*created == os::CreateOutcome::NameTaken) return std::unexpected(path.string() + ": appeared meanwhile");
    return kept;
}

SupervisedNodeSeed::SupervisedNodeSeed(std::shared_ptr<PhoenixState> state, Supervisor supervisor,
                                       std::function<std::time_t()> clock)
    : state_(std::move(state)), supervisor_(std::move(supervisor)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::time(nullptr); };
}

std::expected<std::optional<std::string>, std::string> SupervisedNodeSeed::read() {
    return read_seed_file(supervisor_.config().data_dir);
}

std::expected<NodeWalletState, std::string> SupervisedNodeSeed::wallet_state() const {
    const auto password = supervisor_.read_http_password();
    if (!password) return std::unexpected("the node's password could not be read");
    auto ask = [&](const std::string& path) -> std::expected<net::HttpResponse, std::string> {
        net::HttpRequest request{.method = "GET", .url = supervisor_.base_url() + path};
        request.basic_auth = std::make_pair(std::string(), *password);
        request.timeout_ms = kAskLimitMs;
        auto response = net::perform(request);
        if (!response) return std::unexpected(path + ": " + response.error());
        return response;
    };
    NodeWalletState wallet;
    auto balance = ask("/getbalance");
    if (!balance) return std::unexpected(balance.error());
    if (balance->status != 200) return std::unexpected("/getbalance answered " + std::to_string(balance->status));
    auto parsed = json::parse(balance->body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("balanceSat") || !parsed["balanceSat"].is_number_integer()) {
        return std::unexpected("/getbalance gave no balance");
    }
    wallet.balance_sat = parsed["balanceSat"].get<long long>();
    if (parsed.contains("feeCreditSat") && parsed["feeCreditSat"].is_number_integer()) {
        wallet.fee_credit_sat = parsed["feeCreditSat"].get<long long>();
    }
    // A node version without the channel list has opened no channel without a payment,
    // which the payment lists below show; any other answer must be a list.
    auto channels = ask("/listchannels");
    if (!channels) return std::unexpected(channels.error());
    if (channels->status == 200) {
        auto count = count_entries(channels->body, false);
        if (!count) return std::unexpected("/listchannels: " + count.error());
        wallet.channels = *count;
    } else if (channels->status != 404) {
        return std::unexpected("/listchannels answered " + std::to_string(channels->status));
    }
    for (const char* path : {"/payments/incoming", "/payments/outgoing"}) {
        auto payments = ask(path);
        if (!payments) return std::unexpected(payments.error());
        if (payments->status != 200) return std::unexpected(std::string(path) + " answered " + std::to_string(payments->status));
        auto count = count_entries(payments->body, true);
        if (!count) return std::unexpected(std::string(path) + ": " + count.error());
        wallet.payments += *count;
    }
    return wallet;
}

std::expected<void, std::string> SupervisedNodeSeed::stop() const {
    const auto judgement = supervisor_.check_listener(*state_);
    if (judgement.verdict == ListenerVerdict::Foreign) {
        return std::unexpected(supervisor_.foreign_listener_text(judgement));
    }
    if (judgement.verdict == ListenerVerdict::Ours) {
        auto sockets = os::local_listeners(supervisor_.config().address,
                                           static_cast<std::uint16_t>(supervisor_.config().port));
        if (!sockets) return std::unexpected(sockets.error());
        const uid_t self = os::effective_user();
        for (const auto& socket : *sockets) {
            for (const auto& holder : os::socket_holders(socket.inode, self)) {
                if (::kill(holder.pid, SIGTERM) != 0 && errno != ESRCH) {
                    return std::unexpected("the node could not be stopped: " + std::string(std::strerror(errno)));
                }
            }
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (supervisor_.probe_port()) {
        if (std::chrono::steady_clock::now() > deadline) return std::unexpected("the node did not stop in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The node this program started is reaped, so the next start does not take it for alive.
    while (state_->child_running()) {
        if (std::chrono::steady_clock::now() > deadline) return std::unexpected("the node did not stop in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    state_->forget_verified();
    return {};
}

std::expected<NodeSeedOutcome, std::string> SupervisedNodeSeed::restore(std::string_view words) {
    auto current = read();
    if (!current) return std::unexpected("The node's seed could not be read: " + current.error());
    if (*current && **current == words) return NodeSeedOutcome::Unchanged;
    if (*current) {
        // A node that has a seed may hold funds under it: it is asked before anything changes.
        if (auto running = supervisor_.ensure_running(*state_); !running) {
            return std::unexpected("The node could not be asked whether its wallet is empty (" + running.error() +
                                   "), so its seed was left as it is.");
        }
        auto wallet = wallet_state();
        if (!wallet) {
            return std::unexpected("The node could not be asked whether its wallet is empty (" + wallet.error() +
                                   "), so its seed was left as it is.");
        }
        if (!wallet->empty()) return NodeSeedOutcome::KeptFunds;
    }
    if (auto stopped = stop(); !stopped) {
        return std::unexpected("The node could not be stopped (" + stopped.error() + "), so its seed was left as it is.");
    }
    auto replaced = replace_seed_file(supervisor_.config().data_dir, words, clock_());
    if (!replaced) {
        (void)supervisor_.ensure_running(*state_);
        return std::unexpected("The node's seed could not be written (" + replaced.error() + "); the old one is unchanged.");
    }
    if (auto started = supervisor_.ensure_running(*state_); !started) {
        return std::unexpected("The node's seed was restored, but the node did not start again: " + started.error());
    }
    return NodeSeedOutcome::Written;
}

}  // namespace qv::node
