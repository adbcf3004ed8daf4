// The local node's seed: the words it keeps in "seed.dat" in its data folder, read for the
// wallet panel and the backup, and put back by a restore.
#pragma once

#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/backup.h"
#include "node/supervisor.h"

namespace qv::node {

// The words in <data dir>/seed.dat, white space trimmed; nothing when there is no such file.
std::expected<std::optional<std::string>, std::string> read_seed_file(const std::filesystem::path& data_dir);

// Writes `words` as the node's seed, the way the node writes it (the words separated by
// single spaces, no line end), owner-only and whole or not at all. A seed already there is
// first kept under "seed-YYYY-MM-DD-HHMMSS.dat" (local time of `now`; "-2"… when taken), a
// name nothing else uses, and only then replaced; answers the name it was kept under.
std::expected<std::optional<std::filesystem::path>, std::string> replace_seed_file(
    const std::filesystem::path& data_dir, std::string_view words, std::time_t now);

// What the node's answers say about its wallet.
struct NodeWalletState {
    long long balance_sat = 0;
    long long fee_credit_sat = 0;
    std::size_t channels = 0;
    std::size_t payments = 0;
    bool empty() const { return balance_sat == 0 && fee_credit_sat == 0 && channels == 0 && payments == 0; }
};

// The node restore through the supervisor: the node is asked over HTTP whether its wallet
// is empty, stopped (only a node of this user that the supervisor would run itself), its
// seed replaced, and started again.
class SupervisedNodeSeed final : public NodeSeedKeeper {
public:
    SupervisedNodeSeed(std::shared_ptr<PhoenixState> state, Supervisor supervisor = Supervisor(),
                       std::function<std::time_t()> clock = {});

    std::expected<std::optional<std::string>, std::string> read() override;
    std::expected<NodeSeedOutcome, std::string> restore(std::string_view words) override;

    // Asks the running node for its balance, channels and payments.
    std::expected<NodeWalletState, std::string> wallet_state() const;
    // Ends the node processes that hold its port and waits until the port is closed.
    std::expected<void, std::string> stop() const;

private:
    std::shared_ptr<PhoenixState> state_;
    Supervisor supervisor_;
    std::function<std::time_t()> clock_;
};

}  // namespace qv::node
