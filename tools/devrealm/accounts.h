// The development realm's accounts: any account name signs in. Holds what a
// real account site would, in memory and bounded: sign-in codes tied to a
// proof-key challenge, access and refresh tokens, and launch tickets that the
// login service accepts.
//
// Every table holds at most kMaxEntries entries (the oldest entry goes
// first) and every entry expires: codes after 5 minutes, access tokens after
// an hour, launch tickets after 10 minutes, refresh tokens after 30 days.
// All calls may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"

namespace morrow::devrealm {

// The client id the companion signs in with.
inline constexpr std::string_view kClientID = "gcj-xegnqo-thnhiscne";
inline constexpr size_t kMaxEntries = 1000;
inline constexpr int64_t kAccessSeconds = 3600;

struct Account {
  std::string id;        // "dev-" and the name in lowercase
  std::string username;  // as typed
};

struct Tokens {
  std::string access, refresh;
  int64_t expiresIn = kAccessSeconds;
  Account account;
};

// A refusal: the HTTP status and the site's error body ("error", "message").
struct Refusal {
  int status;
  std::string error, message;
};

class Accounts {
 public:
  using Clock = std::chrono::steady_clock;

  // A code for the account, good once, for the challenge and redirect.
  std::string grant(Account account, std::string challenge, std::string redirect);
  // The code grant: the code must be one granted, the verifier's S256 must
  // equal its challenge and the redirect must be the same.
  std::variant<Tokens, Refusal> exchange(const std::string& code, const std::string& verifier,
                                         const std::string& redirect);
  // The refresh grant; each refresh token is good once (rotated).
  std::variant<Tokens, Refusal> refresh(const std::string& refreshToken);
  // A launch ticket for the bearer of an access token.
  std::variant<std::string, Refusal> ticket(const std::string& accessToken, const std::string& realm);
  // The account a launch ticket was issued to, while it is good.
  std::optional<Account> ticketHolder(const std::string& ticket);

 private:
  template <class V>
  struct Table {
    std::map<std::string, std::pair<V, Clock::time_point>> items;  // value, expiry
    std::deque<std::string> order;                                  // oldest first
    void put(std::string key, V v, Clock::duration life);
    std::optional<V> get(const std::string& key, bool take);
  };
  struct Grant {
    Account account;
    std::string challenge, redirect;
  };
  Tokens issue(const Account& a);

  std::mutex mu_;
  Table<Grant> codes_;
  Table<Account> access_, refresh_, tickets_;
};

// base64url (no padding) of the SHA-256 of a proof-key verifier.
std::string s256(std::string_view verifier);

}  // namespace morrow::devrealm
