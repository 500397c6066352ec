/*
 * Keeps the sign-in state of a development realm in memory: grant stores a one-use code with its
 * proof-key challenge and redirect, exchange turns it into an access and refresh token pair,
 * refresh rotates that pair, and ticket turns an access token into a launch ticket that
 * ticketHolder looks up. Each kind of entry lives in its own Table, a map with expiry times plus a
 * queue of keys oldest first that bounds its size. Every public method holds mu_ while it touches
 * the tables; issue does not lock and is only called with mu_ already held.
 */
#include "devrealm/accounts.h"

#include <openssl/sha.h>

#include "core/text.h"

namespace morrow::devrealm {

namespace {

using namespace std::chrono_literals;

// Prefixes the kind, e.g. "code-", to base64url of 24 random bytes, which is 32 characters since
// 24 is a multiple of 3.
std::string token(std::string_view kind) { return std::string(kind) + "-" + core::Base64URL(core::RandomBytes(24)); }

}  // namespace

// The result is compared with the challenge stored by grant, so the client must send the challenge
// in this same encoding.
std::string s256(std::string_view verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return core::Base64URL({reinterpret_cast<const char*>(d), sizeof d});
}

template <class V>
void Accounts::Table<V>::put(std::string key, V v, Clock::duration life) {
  // The oldest entries leave first: those taken or expired, then, when the
  // table is full, the oldest that are still good.
  auto now = Clock::now();
  while (!order.empty()) {
    auto it = items.find(order.front());
    // An entry is still good while its expiry is not before now, the same boundary get uses; the
    // loop stops at the first good entry, so expired entries behind it stay until get or a later
    // put reaches them.
    if (it != items.end() && it->second.second >= now) break;
    if (it != items.end()) items.erase(it);
    order.pop_front();
  }
  // Makes room for one more entry; erasing a key already taken out of the map does nothing but
  // still shortens the queue.
  while (items.size() >= kMaxEntries && !order.empty()) {
    items.erase(order.front());
    order.pop_front();
  }
  // Keys taken out of the middle stay queued until they reach the front:
  // now and then the queue keeps only those still in the table.
  if (order.size() > 4 * kMaxEntries) {
    std::deque<std::string> live;
    for (auto& k : order) {
      if (items.contains(k)) live.push_back(std::move(k));
    }
    order.swap(live);
  }
  order.push_back(key);
  // A key already present gets its value and expiry replaced.
  items[std::move(key)] = {std::move(v), now + life};
}

template <class V>
std::optional<V> Accounts::Table<V>::get(const std::string& key, bool take) {
  auto it = items.find(key);
  if (it == items.end()) return std::nullopt;
  // An expired entry is erased on sight and reads as absent; with take the entry is removed after
  // copying, making the key one use only.
  if (it->second.second < Clock::now()) {
    items.erase(it);
    return std::nullopt;
  }
  V v = it->second.first;
  if (take) items.erase(it);
  return v;
}

// The random code is made before taking the lock; it stays good for 5 minutes.
std::string Accounts::grant(Account account, std::string challenge, std::string redirect) {
  std::string code = token("code");
  std::lock_guard lock(mu_);
  codes_.put(code, Grant{std::move(account), std::move(challenge), std::move(redirect)}, 5min);
  return code;
}

// Access tokens last kAccessSeconds (3600 s), refresh tokens 30 days.
Tokens Accounts::issue(const Account& a) {
  Tokens t{token("at"), token("rt"), kAccessSeconds, a};
  access_.put(t.access, a, std::chrono::seconds(kAccessSeconds));
  refresh_.put(t.refresh, a, 24h * 30);
  return t;
}

std::variant<Tokens, Refusal> Accounts::exchange(const std::string& code, const std::string& verifier,
                                                 const std::string& redirect) {
  std::lock_guard lock(mu_);
  // The code is taken before the verifier and redirect are checked, so a failed exchange still
  // uses it up.
  auto g = codes_.get(code, true);  // a code is good once
  if (!g) return Refusal{400, "invalid_grant", "the sign-in code is not valid"};
  if (s256(verifier) != g->challenge) return Refusal{400, "invalid_grant", "the proof key does not match"};
  if (redirect != g->redirect) return Refusal{400, "invalid_grant", "the redirect address does not match"};
  return issue(g->account);
}

std::variant<Tokens, Refusal> Accounts::refresh(const std::string& refreshToken) {
  std::lock_guard lock(mu_);
  // Taking the refresh token means the old one stops working once a new pair is issued.
  auto a = refresh_.get(refreshToken, true);
  if (!a) return Refusal{401, "invalid_grant", "the sign-in has expired; sign in again"};
  return issue(*a);
}

std::variant<std::string, Refusal> Accounts::ticket(const std::string& accessToken, const std::string& realm) {
  std::lock_guard lock(mu_);
  // The access token is not taken, so one token can get many tickets while it is good.
  auto a = access_.get(accessToken, false);
  if (!a) return Refusal{401, "unauthorized", "the access token is not valid"};
  // An invalid token is refused with 401 before the realm length (1 to 64) is checked.
  if (realm.empty() || realm.size() > 64) return Refusal{400, "invalid_request", "no realm"};
  std::string t = token("ticket");
  tickets_.put(t, *a, 10min);
  return t;
}

std::optional<Account> Accounts::ticketHolder(const std::string& ticket) {
  std::lock_guard lock(mu_);
  // Not taken, so one ticket can be looked up, and signed in with, until its 10 minutes run out.
  return tickets_.get(ticket, false);
}

}  // namespace morrow::devrealm
