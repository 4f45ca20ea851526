#pragma once
// Microsoft sign-in, Xbox Live, XSTS and the game's services on one loopback
// server, with the endpoints table pointed at it while the object lives.
//
// Every token it hands out is a recognisable string (secrets()), so a test can
// search every log for them. The default routes answer a whole successful
// sign-in and check what the client sends at each step (a wrong ticket,
// identity token or bearer is refused like the real services would); a test
// replaces a step's answer with script_*().
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/endpoints.hpp"
#include "support/fake_server/fake_server.hpp"

namespace zarvo::testing {

class FakeMsServices {
 public:
  static constexpr const char* kDeviceCode = "DEVICECODE-SECRET-d41c";
  static constexpr const char* kMsAccess = "MSACCESS-SECRET-7f3a";
  static constexpr const char* kUserToken = "XBLUSER-SECRET-55e1";
  static constexpr const char* kXstsToken = "XSTS-SECRET-66b2";
  static constexpr const char* kUhs = "uhs4711";
  static constexpr const char* kXuid = "2535400000000001";
  static constexpr const char* kProfileId = "069a79f444e94726a5befca90e38aaf5";
  static constexpr const char* kProfileName = "Notch";

  FakeMsServices();
  ~FakeMsServices();
  FakeMsServices(const FakeMsServices&) = delete;
  FakeMsServices& operator=(const FakeMsServices&) = delete;

  FakeServer& server() { return server_; }

  // A game token: a JWT whose payload carries profiles.mc when java is true,
  // its signature part a recognisable secret holding tag.
  static std::string mc_token(bool java, const std::string& tag);
  // The n-th refresh token handed out (1 is the one of the sign-in).
  static std::string refresh_token(int n);
  // Every secret string the fake has handed out or may hand out.
  std::vector<std::string> secrets() const;
  // Whether an Authorization header carries a game token this fake handed out.
  bool issued(const std::string& authorization) const;

  // Device-code polls of the token endpoint answer these in turn (the last
  // one repeats); by default one success.
  void script_polls(std::vector<FakeResponse> answers);
  // The Microsoft reply of a successful poll.
  static FakeResponse ms_success(bool with_refresh = true);
  static FakeResponse ms_error(const std::string& error, const std::string& description = {});

  // Replace a step's answer.
  void script_device_code(FakeResponse r) { server_.route("POST", "/consumers/oauth2/v2.0/devicecode", std::move(r)); }
  void script_user_auth(FakeResponse r) { server_.route("POST", "/user/authenticate", std::move(r)); }
  void script_xsts(FakeResponse r) { server_.route("POST", "/xsts/authorize", std::move(r)); }
  void script_login(FakeResponse r) { server_.route("POST", "/authentication/login_with_xbox", std::move(r)); }
  void script_launcher_login(FakeResponse r) { server_.route("POST", "/launcher/login", std::move(r)); }
  void script_profile(FakeResponse r) { server_.route("GET", "/minecraft/profile", std::move(r)); }
  // The game token login_with_xbox hands out (with or without the claim).
  void set_login_token_java(bool java) { login_java_ = java; }
  // Refresh requests wait this long before they are answered.
  void set_refresh_delay(std::chrono::milliseconds d) { refresh_delay_ = d; }
  // Refresh tokens the token endpoint accepts (the newest only: they rotate).
  void accept_refresh_token(const std::string& token);

  size_t refresh_requests() const { return refresh_requests_.load(); }
  size_t device_polls() const { return device_polls_.load(); }

  // The roles this fake serves, pointed at it; to hand to what the test
  // builds. point() adds them to a value that holds other fakes' roles too.
  const Endpoints& endpoints() const { return endpoints_; }
  Endpoints& point(Endpoints& e) const;

 private:
  Endpoints endpoints_;
  FakeResponse token_endpoint(const FakeRequest& r);

  FakeServer server_;
  mutable std::mutex mutex_;
  std::vector<FakeResponse> polls_;
  std::string valid_refresh_;
  int issued_refresh_ = 1;
  std::vector<std::string> issued_;
  std::atomic<bool> login_java_{true};
  std::atomic<size_t> refresh_requests_{0};
  std::atomic<size_t> device_polls_{0};
  std::chrono::milliseconds refresh_delay_{0};
};

// application/x-www-form-urlencoded, decoded.
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body);

}  // namespace zarvo::testing
