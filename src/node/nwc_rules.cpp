#include "node/nwc_rules.h"

#include <algorithm>
#include <chrono>

namespace qv::node::nwc {

bool is_known_method(std::string_view method) {
    return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

std::optional<Period> period_from_name(std::string_view name) {
    if (name == "daily") return Period::Daily;
    if (name == "weekly") return Period::Weekly;
    if (name == "monthly") return Period::Monthly;
    return std::nullopt;
}

std::string_view period_name(Period period) {
    switch (period) {
        case Period::Daily: return "daily";
        case Period::Weekly: return "weekly";
        case Period::Monthly: return "monthly";
        case Period::None: break;
    }
    return "";
}

namespace {

using namespace std::chrono;

sys_days day_of(std::int64_t ms) {
    return floor<days>(sys_time<milliseconds>(milliseconds(ms)));
}

std::int64_t ms_of(sys_days day) {
    return duration_cast<milliseconds>(day.time_since_epoch()).count();
}

// The first day of the period holding `day`, and the first day of the next one.
std::pair<sys_days, sys_days> period_days(Period period, sys_days day) {
    switch (period) {
        case Period::Daily: return {day, day + days(1)};
        case Period::Weekly: {
            const sys_days monday = day - (weekday(day) - Monday);
            return {monday, monday + days(7)};
        }
        case Period::Monthly: {
            const year_month_day date(day);
            const year_month month = date.year() / date.month();
            return {sys_days(month / 1), sys_days((month + months(1)) / 1)};
        }
        case Period::None: break;
    }
    return {sys_days(), sys_days()};
}

}  // namespace

std::int64_t period_start_ms(Period period, std::int64_t now_ms) {
    if (period == Period::None) return 0;
    return ms_of(period_days(period, day_of(now_ms)).first);
}

std::int64_t period_end_ms(Period period, std::int64_t now_ms) {
    if (period == Period::None) return 0;
    return ms_of(period_days(period, day_of(now_ms)).second);
}

std::uint64_t fee_reserve_sat(std::uint64_t amount_sat) {
    return (amount_sat * 4 + 999) / 1000 + 4;
}

std::uint64_t sats_rounded_up(std::uint64_t msat) {
    return msat / 1000 + (msat % 1000 != 0 ? 1 : 0);
}

namespace {

std::string percent_encoded(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                           byte == '~';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kDigits[byte >> 4];
            out += kDigits[byte & 15];
        }
    }
    return out;
}

}  // namespace

std::string connection_uri(std::string_view service_pubkey_hex, std::string_view relay,
                           std::string_view client_secret_hex, std::string_view lightning_address) {
    std::string uri = "nostr+walletconnect://" + std::string(service_pubkey_hex) + "?relay=" +
                      percent_encoded(relay) + "&secret=" + std::string(client_secret_hex);
    if (!lightning_address.empty()) uri += "&lud16=" + percent_encoded(lightning_address);
    return uri;
}

std::expected<std::string, std::string> check_relay_url(std::string_view url) {
    const std::string text(url);
    const auto refuse = [&] {
        return std::unexpected("The relay must be a wss:// address (or ws:// on this computer): " + text);
    };
    std::string_view rest;
    bool secure = false;
    if (url.starts_with("wss://")) {
        secure = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return refuse();
    }
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return refuse();
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return refuse();
    }
    if (!secure) {
        std::string_view host = authority;
        if (host.starts_with("[")) {
            host = host.substr(0, host.find(']') + 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        const bool loopback = host == "localhost" || host == "[::1]" ||
                              (host.starts_with("127.") &&
                               host.find_first_not_of("0123456789.") == std::string_view::npos);
        if (!loopback) return refuse();
    }
    return text;
}

std::optional<std::string> tag_value(const nlohmann::json& event, std::string_view name) {
    const auto tags = event.find("tags");
    if (tags == event.end() || !tags->is_array()) return std::nullopt;
    for (const auto& tag : *tags) {
        if (tag.is_array() && tag.size() >= 2 && tag[0].is_string() && tag[0].get_ref<const std::string&>() == name &&
            tag[1].is_string()) {
            return tag[1].get<std::string>();
        }
    }
    return std::nullopt;
}

namespace {

std::optional<std::int64_t> whole_seconds(std::string_view text) {
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::stoll(std::string(text));
}

std::int64_t created_at(const nlohmann::json& event) {
    const auto found = event.find("created_at");
    return found != event.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

}  // namespace

bool request_is_current(const nlohmann::json& event, std::int64_t now_seconds) {
    if (const auto expiration = tag_value(event, "expiration")) {
        const auto at = whole_seconds(*expiration);
        if (!at || *at < now_seconds) return false;
    }
    const std::int64_t made = created_at(event);
    return made + kRequestLifetimeSeconds >= now_seconds && made <= now_seconds + kClockSkewSeconds;
}

std::int64_t request_forget_after(const nlohmann::json& event) {
    const std::int64_t end = created_at(event) + kRequestLifetimeSeconds;
    if (const auto expiration = tag_value(event, "expiration")) {
        if (const auto at = whole_seconds(*expiration)) return std::min(end, *at);
    }
    return end;
}

std::optional<Encryption> request_encryption(const nlohmann::json& event) {
    const auto named = tag_value(event, "encryption");
    if (!named) return Encryption::Nip04;
    if (*named == "nip44_v2") return Encryption::Nip44;
    if (*named == "nip04") return Encryption::Nip04;
    return std::nullopt;
}

nlohmann::json error_response(std::string_view method, std::string_view code, std::string_view message) {
    return {{"result_type", method},
            {"error", {{"code", code}, {"message", message}}},
            {"result", nullptr}};
}

nlohmann::json result_response(std::string_view method, nlohmann::json result) {
    return {{"result_type", method}, {"error", nullptr}, {"result", std::move(result)}};
}

}  // namespace qv::node::nwc
