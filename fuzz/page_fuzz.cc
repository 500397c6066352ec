// Fuzzes the page server's reading of a request: its request reader under
// the server's header and body limits, fed in pieces whose size the first
// byte picks, then the target's split into path and query, the query's values,
// the body read as JSON, and routing over patterns of every kind the page
// uses (exact, a subtree, "/" alone).
// Invariants that must hold for any input abort the run when broken:
//  - the reader never takes a header or body over the server's limits, nor
//    leaves more untaken than a header's worth;
//  - a target that splits has a path beginning with "/" and a query that is
//    the target's text after the first "?";
//  - the body always reads as a JSON object, and a member read as text is
//    text or empty;
//  - routing answers a route, or 404 or 405 with an Allow header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/page_request_reader.h"
#include "companion/page_router.h"
#include "companion/page_server.h"

namespace {

using namespace morrow::companion;

void check(bool ok) {
  if (!ok) std::abort();
}

const Router& routes() {
  static const Router r = [] {
    Router r;
    auto none = [](const PageRequest&) { return PageResponse(); };
    r.handle("GET", "/static/", none);
    r.handle("GET", "/{$}", none);
    r.handle("GET", "/api/state", none);
    r.handle("POST", "/api/signin", none);
    r.handle("GET", "/callback", none, Runs::onOwnThread);
    r.handle("POST", "/api/content/check", none);
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 97;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const PageServerLimits limits;
  PageRequestReader reader(limits);
  // As a connection reads: bytes arrive in pieces; what the reader leaves
  // untaken is offered again with the next piece.
  std::string pending;
  size_t at = 0;
  auto step = PageRequestReader::Step::More;
  while (step == PageRequestReader::Step::More && at < input.size()) {
    const size_t n = std::min(piece, input.size() - at);
    pending.append(input.substr(at, n));
    at += n;
    size_t used;
    step = reader.Offer(pending, &used);
    check(used <= pending.size());
    pending.erase(0, used);
    // What waits untaken stays within the limits.
    check(pending.size() < limits.headerBytes + piece);
  }
  if (!reader.headerDone()) return 0;
  check(reader.request().body().size() <= limits.bodyBytes);
  if (step != PageRequestReader::Step::Done) return 0;

  auto msg = reader.Release();
  const std::string target(msg.target());
  const std::string method(msg.method_string());
  auto req = parseTarget(std::move(msg));
  if (!req) return 0;
  check(req->path.starts_with('/'));
  const size_t q = target.find('?');
  check(req->rawQuery == (q == std::string::npos ? "" : target.substr(q + 1)));
  (void)req->query("k");
  (void)req->query("state");
  (void)req->header("Host");
  const morrow::core::Json body = req->jsonBody();
  check(body.is_object());
  (void)jsonText(body, "path");

  PageResponse refusal;
  const Router::Route* route = routes().find(method, req->path, refusal);
  if (!route) {
    const unsigned status = refusal.result_int();
    check(status == 404 || (status == 405 && refusal.find(http::field::allow) != refusal.end()));
  }
  return 0;
}
