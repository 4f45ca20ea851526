// The Microsoft, Xbox and game services of FakeMsServices as a process of its
// own, for tests that run the program in another process (the page's
// end-to-end tests). Test-only.
//
//   zarvo-fake-ms <endpoints.json> [<profile id> <profile name>]
// (the player who signs in: Notch's profile unless named)
// writes the endpoints file every role of which points at this server (nothing
// can leave the machine), prints "ready", then takes one command a line on its
// standard input and answers "ok" (or "error: ...") after each:
//   polls <answer>...   the device-code polls answer these in turn, the last
//                       one repeating: pending, success, expired, declined
//   cape <id> <alias> <0|1>   the profile owns this cape, worn when 1
//   player <name> <id> <model> <png file>
//                       a player the public lookups find, wearing that picture
//                       (model slim or classic)
//   fail <status>       skin and cape changes answer this status (0: work again)
// and these answer one JSON line instead of "ok":
//   requests <prefix>   what reached paths starting with prefix, in order:
//                       [{method, path, contentType, body (base64)}]
//   uploaded            the last skin upload: {variant, png (base64)}
//   profile             the game profile as it stands now
// It ends at the end of its input.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "support/fake_game_services.hpp"
#include "support/fake_ms/fake_ms_services.hpp"
#include "support/line_program.hpp"

using zarvo::testing::FakeGameServices;
using zarvo::testing::FakeMsServices;
using zarvo::testing::FakeResponse;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: zarvo-fake-ms <endpoints.json> [<profile id> <profile name>]\n");
    return 2;
  }
  const std::string profile_id = argc == 4 ? argv[2] : FakeMsServices::kProfileId;
  const std::string profile_name = argc == 4 ? argv[3] : FakeMsServices::kProfileName;
  FakeMsServices ms;
  const std::string base = ms.server().base_url();
  // One-second polls keep a whole sign-in within a test's patience.
  ms.script_device_code(FakeResponse::json(nlohmann::json{{"user_code", "ABCD-EFGH"},
                                                          {"device_code", FakeMsServices::kDeviceCode},
                                                          {"verification_uri", base + "/link"},
                                                          {"interval", 1},
                                                          {"expires_in", 900}}
                                               .dump()));
  // The signed-in profile's skins and capes change as the client asks. Its
  // first skin lies on this server too but has no picture, which the page
  // shows as the default skin.
  FakeGameServices game(
      ms.server(),
      FakeGameServices::Owner{
          .authorised = [&ms](const std::string& authorization) { return ms.issued(authorization); },
          .id = profile_id,
          .name = profile_name,
          .skins = nlohmann::json::array(
              {{{"id", "s1"}, {"state", "ACTIVE"}, {"url", base + "/textures/skin"}, {"variant", "SLIM"}}})});

  nlohmann::json file = zarvo::testing::endpoints_off(base);
  file["microsoft.device_code"] = base + "/consumers/oauth2/v2.0/devicecode";
  file["microsoft.token"] = base + "/consumers/oauth2/v2.0/token";
  file["microsoft.device_login_page"] = base + "/link";
  file["xbox.user_auth"] = base + "/user/authenticate";
  file["xbox.xsts"] = base + "/xsts/authorize";
  file["minecraft.login_with_xbox"] = base + "/authentication/login_with_xbox";
  file["minecraft.launcher_login"] = base + "/launcher/login";
  file["minecraft.profile"] = base + "/minecraft/profile";
  file["minecraft.services"] = base;
  file["mojang.api"] = base;
  file["mojang.sessionserver"] = base;
  const int code = zarvo::testing::serve_lines(argv[1], file, [&](const std::string& cmd, std::istringstream& in) {
    std::string reply = "ok";
    if (cmd == "polls") {
      std::vector<FakeResponse> answers;
      for (std::string w; in >> w;) {
        if (w == "pending") answers.push_back(FakeMsServices::ms_error("authorization_pending"));
        else if (w == "success") answers.push_back(FakeMsServices::ms_success());
        else if (w == "expired") answers.push_back(FakeMsServices::ms_error("expired_token"));
        else if (w == "declined") answers.push_back(FakeMsServices::ms_error("authorization_declined"));
        else reply = "error: unknown answer " + w;
      }
      if (answers.empty()) reply = "error: no answers";
      else if (reply == "ok") ms.script_polls(std::move(answers));
    } else if (cmd == "cape") {
      std::string id, alias;
      int active = 0;
      if (in >> id >> alias >> active) game.add_cape(id, alias, active != 0);
      else reply = "error: cape <id> <alias> <0|1>";
    } else if (cmd == "player") {
      std::string name, id, model, path;
      in >> name >> id >> model;
      std::getline(in >> std::ws, path);  // the rest of the line: a path may hold spaces
      std::ifstream f(path, std::ios::binary);
      std::string png((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (path.empty() || !f) reply = "error: player <name> <id> <model> <png file>";
      else game.add_player(name, id, png, model);
    } else if (cmd == "fail") {
      int status = 0;
      if (in >> status) game.fail_changes_with(status);
      else reply = "error: fail <status>";
    } else if (cmd == "requests") {
      std::string prefix;
      in >> prefix;
      nlohmann::json seen = nlohmann::json::array();
      for (const auto& r : ms.server().requests())
        if (r.path.rfind(prefix, 0) == 0)
          seen.push_back({{"method", r.method},
                          {"path", r.path},
                          {"contentType", r.header("Content-Type")},
                          {"body", FakeGameServices::base64(r.body)}});
      reply = seen.dump();
    } else if (cmd == "uploaded") {
      reply = nlohmann::json{{"variant", game.uploaded_variant()}, {"png", FakeGameServices::base64(game.uploaded_png())}}
                  .dump();
    } else if (cmd == "profile") {
      reply = game.profile().dump();
    } else {
      reply = "error: unknown command " + cmd;
    }
    return reply;
  });
  // The routes use game, which ends before the server would.
  ms.server().stop();
  return code;
}
