// The whole program behind its pipe (zarvo-ipc-stdio): the bridge starts with
// the window's setup steps, the page's clip link points at it, and a real
// client plays the link. Python drives the pipe and is the HTTP client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "support/temp_home.hpp"
#include "bridge/rig.hpp"

namespace zarvo::bridge {
namespace {

// Runs the built program as a child process and checks the way from its pipe to its HTTP port. The
// Python driver sends one JSON call per line, skips output lines with another id, and prints all
// it gathered as one JSON object for the test to check. It asks for the clip link before
// windowSetup, when that must fail, then repeats the call for up to 60 seconds until a link comes.
// Port and secret are taken from that link for the HTTP requests. Closing stdin tells the program
// to end.
constexpr const char* kDriver = R"(import http.client, json, os, subprocess, sys, time, urllib.parse
program, home = sys.argv[1], sys.argv[2]
env = {k: v for k, v in os.environ.items() if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "ZARVO_ENDPOINTS_FILE")}
env["HOME"] = home
p = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                     text=True, bufsize=1)
next_id = [0]
def call(name, args):
    next_id[0] += 1
    p.stdin.write(json.dumps({"id": next_id[0], "name": name, "args": args}) + "\n")
    p.stdin.flush()
    while True:
        line = json.loads(p.stdout.readline())
        if line.get("id") == next_id[0]:
            return line
clip = os.path.join(home, "Zarvo Clips", "Game 2026-01-02 10-11-12.mp4")
os.makedirs(os.path.dirname(clip), exist_ok=True)
with open(clip, "wb") as f:
    f.write(bytes(i % 251 for i in range(5000)))
out = {"before": call("clips_video_url", {"path": clip})}
p.stdin.write(json.dumps({"windowSetup": True}) + "\n")
p.stdin.flush()
deadline = time.time() + 60
while True:
    got = call("clips_video_url", {"path": clip})
    if got["ok"] or time.time() > deadline:
        break
    time.sleep(0.05)
out["after"] = got
url = urllib.parse.urlsplit(got["value"])
secret = urllib.parse.parse_qs(url.query)["k"][0]
c = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
c.request("GET", url.path + "?" + url.query, headers={"Range": "bytes=2500-"})
r = c.getresponse()
body = r.read()
out["video"] = [r.status, r.getheader("Content-Range"), len(body), body[0]]
c = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
c.request("GET", "/clips/mine", headers={"X-Zarvo-Secret": secret})
r = c.getresponse()
out["mine"] = [r.status, json.loads(r.read())]
c = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
c.request("GET", "/state", headers={"X-Zarvo-Secret": secret})
r = c.getresponse()
out["state"] = [r.status, json.loads(r.read())]
out["secret"] = secret
p.stdin.close()
out["exit"] = p.wait(timeout=120)
print(json.dumps(out))
)";

// The program gets the temporary home as HOME, without the XDG variables that could lead it to the
// real user's folders.
TEST(BridgeThroughTheProgram, StartsWithTheSetupStepsAndServesThePagesClipLink) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  test::TempHome home;
  const auto script = home.root() / "driver.py";
  ASSERT_TRUE(write_file_atomic(script, kDriver));
  auto ran = run_command("python3 '" + script.string() + "' '" + ZARVO_IPC_STDIO + "' '" + home.home().string() + "'");
  // A failed driver prints no usable JSON, so the test stops here and shows what it did print.
  ASSERT_EQ(ran.status, 0) << ran.out;
  const auto out = nlohmann::json::parse(ran.out);
  EXPECT_EQ(out["before"]["ok"], false);
  EXPECT_EQ(out["before"]["value"], "bridge not running");
  // The driver also leaves its loop at the deadline, so a link is not certain yet; without one the
  // checks below have nothing to read.
  ASSERT_EQ(out["after"]["ok"], true) << out.dump();
  const std::string url = out["after"]["value"];
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_NE(url.find("/video?k="), std::string::npos) << url;
  // From byte 2500 to the end of 5000 is 2500 bytes. The clip's byte i is i % 251, so the first
  // one must be 2500 % 251 = 241.
  EXPECT_EQ(out["video"], (nlohmann::json{206, "bytes 2500-4999/5000", 2500, 2500 % 251}));
  EXPECT_EQ(out["mine"][0], 200);
  ASSERT_EQ(out["mine"][1]["clips"].size(), 1u);
  EXPECT_EQ(out["mine"][1]["clips"][0]["size"], 5000);
  // Matches the text before the date in the clip's file name.
  EXPECT_EQ(out["mine"][1]["clips"][0]["game"], "Game");
  // The home is new and holds no session, so the names are null while the route still answers 200.
  EXPECT_EQ(out["state"], (nlohmann::json{200, {{"dnd", false}, {"name", nullptr}, {"signedIn", false},
                                                {"uuid", nullptr}, {"world", nullptr}}}));
  // The program must end by itself with 0 once its input closes; the driver gives it 120 seconds.
  EXPECT_EQ(out["exit"], 0);
  // The program's log says where it listens and never holds the secret.
  const std::string log = read_text(home.home() / ".config" / "ZarvoClient" / "launcher.log");
  EXPECT_NE(log.find("bridge: listening on 127.0.0.1:"), std::string::npos);
  // The log is read after the program has ended, so lines written during shutdown are covered too.
  EXPECT_EQ(log.find(out["secret"].get<std::string>()), std::string::npos);
}

}  // namespace
}  // namespace zarvo::bridge
