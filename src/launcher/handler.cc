/*
 * Turns each tether request from the game client into its replies. Session requests get the launch
 * data as tags plus a SessionReply body, other "request_" names get a generic reply echoing the
 * request, and any other name gets none. The launch-data function runs only for the requests whose
 * replies need it.
 */
#include "launcher/handler.h"

#include <utility>

namespace morrow::launcher {

namespace {

constexpr std::string_view kRequestPrefix = "request_";

tether::Message sessionReply(const std::string& name, const LaunchData& data) {
  tether::Message reply;
  reply.Tags.insert_or_assign(std::string(tether::kTypeTag), name);
  for (const auto& [k, v] : data) reply.Tags.insert_or_assign(k, v);
  tether::SessionReply body;
  // Only the open and close session requests reach here, so any name but the open one is coded 2.
  body.RequestType = name == "request_open_session" ? 1 : 2;
  reply.DataBytes = body.Marshal();
  return reply;
}

}  // namespace

tether::Handler HandlerFunc(DataFunc dataFor) {
  return [dataFor = std::move(dataFor)](const tether::Message& req) {
    const std::string name = req.Type();
    // The launch data may cost a ticket fetch from the account site: it is
    // asked for only by the requests whose replies carry it, so that other
    // requests, however many, never reach the site.
    std::vector<tether::Message> replies;
    if (name == "request_open_session" || name == "request_close_session") {
      replies.push_back(sessionReply(name, dataFor()));
      return replies;
    }
    // A name without the "request_" prefix gets an empty reply list.
    if (!name.starts_with(kRequestPrefix)) return replies;

    tether::Message reply;
    // "result" is set before the request's tags are copied, so a request's own "result" replaces
    // "ok". The type tag is skipped in that copy so the reply keeps its "reply_" name.
    reply.Tags["result"] = "ok";
    // For example, "request_foo" becomes "reply_foo".
    reply.Tags[std::string(tether::kTypeTag)] = "reply_" + name.substr(kRequestPrefix.size());
    reply.DataString = req.DataString;
    for (const auto& [k, v] : req.Tags) {
      if (k != tether::kTypeTag) reply.Tags.insert_or_assign(k, v);
    }
    if (name == "request_game_client_connection_info") {
      const LaunchData data = dataFor();
      std::string host, port;
      if (auto it = data.find("auth_endpoint"); it != data.end()) {
        const std::string& endpoint = it->second;
        size_t colon = endpoint.find(':');
        host = endpoint.substr(0, colon);
        if (colon != std::string::npos) port = endpoint.substr(colon + 1);
      }
      // Both tags are set even when "auth_endpoint" is missing, and are then empty.
      reply.Tags.insert_or_assign("ics_host", host);
      reply.Tags.insert_or_assign("ics_port", port);
    }
    replies.push_back(std::move(reply));
    return replies;
  };
}

}  // namespace morrow::launcher
