#include "dev_gateway.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#error "the dev gateway needs cpp-httplib with OpenSSL, for HTTPS"
#endif

namespace {

constexpr std::string_view ellipsis = "\u2026";

std::string keyForLog(const std::string& key, const std::string& prefix) {
  if (key.empty()) return "(none)";
  if (!prefix.empty() && key.starts_with(prefix)) return prefix + std::string(ellipsis);
  return "(other)";
}

std::string contractBody(int status) {
  switch (status) {
    case 400:
      return R"({"type":"error","code":"BAD_REQUEST","message":"messages request is empty"})";
    case 403:
      return R"({"type":"error","code":"INSUFFICIENT_SCOPE","message":"key lacks messages scope"})";
    default:
      return R"({"type":"error","code":"UNAUTHORIZED","message":"unknown tenant key"})";
  }
}

constexpr std::string_view replyText = "Hello from the plenko dev gateway.";

// A request that holds a conversation (a non-empty "messages" list), as
// Claude Code sends; the probe's empty request is not one.
std::optional<nlohmann::json> conversation(const std::string& body) {
  nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array() ||
      request["messages"].empty()) {
    return std::nullopt;
  }
  return request;
}

nlohmann::json replyMessage(const nlohmann::json& request, bool streamed) {
  return {{"id", "msg_plenko_dev"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", request.value("model", "plenko-dev")},
          {"content", streamed ? nlohmann::json::array()
                               : nlohmann::json::array({{{"type", "text"}, {"text", replyText}}})},
          {"stop_reason", streamed ? nullptr : nlohmann::json("end_turn")},
          {"stop_sequence", nullptr},
          {"usage", {{"input_tokens", 12}, {"output_tokens", streamed ? 1 : 9}}}};
}

// What a prompt asks the Bash tool to run: the rest of its line after
// "plenko-run: ", in the user's last message where that is their own text
// (not a tool's result, which the answer then ends the turn on; Claude Code
// may put a message of role "system" after it). Lets a client test see
// what Claude Code runs around a Bash command.
constexpr std::string_view runMarker = "plenko-run: ";

std::optional<std::string> askedToRun(const nlohmann::json& request) {
  const nlohmann::json& messages = request["messages"];
  const auto user = std::find_if(messages.rbegin(), messages.rend(), [](const nlohmann::json& message) {
    return message.is_object() && message.value("role", "") != "system";
  });
  if (user == messages.rend() || (*user).value("role", "") != "user") return std::nullopt;
  const nlohmann::json& last = *user;
  std::vector<std::string> texts;
  const auto content = last.find("content");
  if (content == last.end()) return std::nullopt;
  if (content->is_string()) texts.push_back(content->get<std::string>());
  if (content->is_array()) {
    for (const nlohmann::json& block : *content) {
      if (!block.is_object()) continue;
      if (block.value("type", "") == "tool_result") return std::nullopt;
      if (block.value("type", "") == "text" && block.contains("text") && block["text"].is_string()) {
        texts.push_back(block["text"].get<std::string>());
      }
    }
  }
  for (const std::string& text : texts) {
    const std::size_t at = text.find(runMarker);
    if (at == std::string::npos) continue;
    const std::size_t from = at + runMarker.size();
    return text.substr(from, text.find('\n', from) - from);
  }
  return std::nullopt;
}

// One short assistant answer in the messages API's event stream, or a call
// of the Bash tool where the prompt asks for one.
std::string replyEvents(const nlohmann::json& request) {
  std::vector<nlohmann::json> events = {{{"type", "message_start"}, {"message", replyMessage(request, true)}}};
  std::string stopReason = "end_turn";
  if (auto command = askedToRun(request)) {
    stopReason = "tool_use";
    events.push_back({{"type", "content_block_start"},
                      {"index", 0},
                      {"content_block",
                       {{"type", "tool_use"}, {"id", "toolu_plenko_dev"}, {"name", "Bash"}, {"input", nlohmann::json::object()}}}});
    events.push_back({{"type", "content_block_delta"},
                      {"index", 0},
                      {"delta", {{"type", "input_json_delta"},
                                 {"partial_json", nlohmann::json({{"command", *command}, {"description", "run"}}).dump()}}}});
  } else {
    events.push_back({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    events.push_back(
        {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", replyText}}}});
  }
  events.push_back({{"type", "content_block_stop"}, {"index", 0}});
  events.push_back({{"type", "message_delta"},
                    {"delta", {{"stop_reason", stopReason}, {"stop_sequence", nullptr}}},
                    {"usage", {{"output_tokens", 9}}}});
  events.push_back({{"type", "message_stop"}});
  std::string stream;
  for (const nlohmann::json& event : events) {
    stream += "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
  }
  return stream;
}

}  // namespace

bool parseGatewayBehaviour(const std::string& word, GatewayBehaviour& behaviour) {
  static const std::map<std::string, GatewayBehaviour> words = {
      {"contract", GatewayBehaviour::Contract},       {"redirect", GatewayBehaviour::Redirect},
      {"answer", GatewayBehaviour::Answer},           {"slow-header", GatewayBehaviour::SlowHeader},
      {"stall-body", GatewayBehaviour::StallBody},    {"big-body", GatewayBehaviour::BigBody},
  };
  auto found = words.find(word);
  if (found == words.end()) return false;
  behaviour = found->second;
  return true;
}

DevGateway::DevGateway(DevGatewayOptions options, std::function<void(const std::string&)> log)
    : options_(std::move(options)), log_(std::move(log)) {}

DevGateway::~DevGateway() { stop(); }

std::string DevGateway::origin() const {
  std::string scheme = options_.certFile.empty() ? "http" : "https";
  return scheme + "://" + options_.host + ":" + std::to_string(port_);
}

bool DevGateway::start() {
  if (options_.certFile.empty() != options_.keyFile.empty()) return false;
  if (options_.certFile.empty()) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    server_ = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
  }
  if (!server_->is_valid()) return false;

  server_->Post("/v1/messages", [this](const httplib::Request& request, httplib::Response& response) {
    serveMessages(request, response);
  });
  server_->Post("/v1/messages/count_tokens", [this](const httplib::Request& request, httplib::Response& response) {
    const std::string key = request.get_header_value("X-Api-Key");
    const bool accepted = !options_.keyPrefix.empty() && key.starts_with(options_.keyPrefix);
    response.status = accepted ? 200 : 401;
    response.set_content(accepted ? R"({"input_tokens":12})" : contractBody(401), "application/json");
    record({request.method, request.path, {}, request.body}, response.status, key,
           request.get_header_value("Authorization"));
  });
  server_->set_error_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/v1/messages") return;
    record({request.method, request.path, {}, request.body}, response.status, request.get_header_value("X-Api-Key"));
  });

  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
  } else {
    port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) return false;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listenEnded_ = true;
  });
  // httplib's stop() does nothing until the loop runs, and a loop that
  // starts after it waits in accept() for ever: a gateway stopped at once
  // (a test that never reaches it) would hang its destructor.
  while (!server_->is_running() && !listenEnded_) std::this_thread::yield();
  return true;
}

void DevGateway::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<RecordedRequest> DevGateway::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool DevGateway::waitForDelayOrStop() {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, options_.delay, [this] { return stopping_; });
}

void DevGateway::record(const RecordedRequest& request, int status, const std::string& key,
                        const std::string& authorization) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  if (!log_) return;
  // A bearer credential beside the key is told apart too (never shown):
  // a client may send another credential with the tenant key.
  std::string bearer;
  if (!authorization.empty()) {
    constexpr std::string_view scheme = "Bearer ";
    bearer = ", bearer " + keyForLog(authorization.starts_with(scheme) ? authorization.substr(scheme.size())
                                                                       : std::string("not a bearer credential"),
                                     options_.keyPrefix);
  }
  log_(request.method + " " + request.path + " -> " + std::to_string(status) + " (key " +
       keyForLog(key, options_.keyPrefix) + bearer + ")");
}

void DevGateway::serveMessages(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest recorded{request.method, request.path, {}, request.body};
  for (const auto& [name, value] : request.headers) recorded.headers.emplace_back(name, value);
  const std::string key = request.get_header_value("X-Api-Key");

  auto contractStatus = [&] {
    if (options_.scopelessKeys.contains(key)) return 403;
    if (!options_.keyPrefix.empty() && key.starts_with(options_.keyPrefix)) return 400;
    return 401;
  };

  switch (options_.behaviour) {
    case GatewayBehaviour::Contract:
      response.status = contractStatus();
            if (auto asked = conversation(request.body); asked && response.status == 400) {
        // An accepted key with a real conversation: a short answer.
        response.status = 200;
        if (asked->value("stream", false)) {
          response.set_content(replyEvents(*asked), "text/event-stream");
        } else {
          response.set_content(replyMessage(*asked, false).dump(), "application/json");
        }
        break;
      }
      response.set_content(contractBody(response.status), "application/json");
      break;
    case GatewayBehaviour::SlowHeader:
      waitForDelayOrStop();
      response.status = contractStatus();
      response.set_content(contractBody(response.status), "application/json");
      break;
    case GatewayBehaviour::Redirect:
      response.status = options_.status != 0 ? options_.status : 302;
      response.set_header("Location", options_.location.empty() ? origin() + "/moved" : options_.location);
      response.set_content("moved", "text/plain");
      break;
    case GatewayBehaviour::Answer:
      response.status = options_.status != 0 ? options_.status : 200;
      response.set_content(options_.body, "application/json");
      break;
    case GatewayBehaviour::StallBody:
      response.status = 400;
      response.set_chunked_content_provider("application/json", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("{\"code\":", 8);
        waitForDelayOrStop();
        sink.write("\"BAD_REQUEST\"}", 14);
        sink.done();
        return true;
      });
      break;
    case GatewayBehaviour::BigBody: {
      response.status = 400;
      const std::size_t total = options_.bigBodyBytes;
      response.set_content_provider(total, "application/json", [this, total](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        static const std::string head = R"({"code":"BAD_REQUEST","padding":")";
        std::string chunk;
        if (offset == 0) chunk = head;
        chunk.resize(std::min<std::size_t>(64 * 1024, total - offset), 'x');
        if (offset + chunk.size() == total) chunk.back() = '}';
        if (offset + chunk.size() == total && chunk.size() >= 2) chunk[chunk.size() - 2] = '"';
        if (!sink.write(chunk.data(), chunk.size())) return false;
        bigBodyBytesSent_ += chunk.size();
        return true;
      });
      break;
    }
  }
  record(recorded, response.status, key, request.get_header_value("Authorization"));
}
