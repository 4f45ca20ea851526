#pragma once
// A DNS-over-HTTPS resolver in its JSON form ("application/dns-json", as the
// public resolvers answer GET <path>?name=...&type=...), on a FakeServer, for
// the status ping's SRV lookups.
//
//   zarvo::testing::FakeServer web;  web.start();
//   zarvo::testing::FakeDoh doh(web);                    // serves /dns-query
//   doh.srv("_minecraft._tcp.play.example", 0, 5, 25566, "mc.example.");
//   doh.reply("_minecraft._tcp.odd.example", R"({"Status":0,"Answer":[...]})");  // any body
//   doh.url();                                           // the resolver's address
//   doh.asked();                                         // the names asked, in order
//
// A name without records is answered NXDOMAIN (Status 3) with its question
// and no Answer, as the public resolvers do.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server/fake_server.hpp"

namespace zarvo::testing {

class FakeDoh {
 public:
  explicit FakeDoh(FakeServer& server, std::string path = "/dns-query") : server_(server), path_(std::move(path)) {
    server_.route("GET", path_, [state = state_](const FakeRequest& r) { return state->answer(r); });
  }

  std::string url() const { return server_.url(path_); }

  // One more SRV record of the name (priority, weight, port, target as DNS writes it).
  void srv(const std::string& name, int priority, int weight, int port, const std::string& target) {
    std::lock_guard lock(state_->mutex);
    state_->records[name].push_back(nlohmann::json{{"name", name + "."}, {"type", 33}, {"TTL", 300},
                                                   {"data", std::to_string(priority) + " " + std::to_string(weight) + " " +
                                                                std::to_string(port) + " " + target}});
  }
  // The body answered for the name, whatever it is.
  void reply(const std::string& name, std::string body) {
    std::lock_guard lock(state_->mutex);
    state_->bodies[name] = std::move(body);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::vector<nlohmann::json>> records;
    std::map<std::string, std::string> bodies;
    std::vector<std::string> asked;

    static std::string query_param(const std::string& query, const std::string& key) {
      size_t at = 0;
      while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string part = query.substr(at, end - at);
        if (part.rfind(key + "=", 0) == 0) return decode(part.substr(key.size() + 1));
        at = end + 1;
      }
      return {};
    }
    static std::string decode(const std::string& s) {
      std::string out;
      for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
          out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += s[i] == '+' ? ' ' : s[i];
        }
      }
      return out;
    }
    FakeResponse answer(const FakeRequest& r) {
      const std::string name = query_param(r.query, "name");
      std::lock_guard lock(mutex);
      asked.push_back(name);
      if (auto b = bodies.find(name); b != bodies.end())
        return FakeResponse::json(b->second).with_header("content-type", "application/dns-json");
      nlohmann::json reply{{"Status", 3}, {"TC", false}, {"RD", true}, {"RA", true}, {"AD", false}, {"CD", false},
                           {"Question", nlohmann::json::array({nlohmann::json{{"name", name + "."}, {"type", 33}}})}};
      if (auto it = records.find(name); it != records.end()) {
        reply["Status"] = 0;
        reply["Answer"] = it->second;
      }
      return FakeResponse::json(reply.dump()).with_header("content-type", "application/dns-json");
    }
  };

  FakeServer& server_;
  std::string path_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zarvo::testing
