// Clip video through the bridge's link, as the page's player asks for it:
// whole files and ranges, the link's secret and the clip folder's rule.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "clips/library.hpp"
#include "core/digest.hpp"
#include "bridge/rig.hpp"

namespace zarvo::bridge {
namespace {

// Fetches clips through the bridge's video link and compares status, headers and bytes with what
// the file holds. clip() writes a file in a known pattern and slice() computes the same pattern
// for a range, so expected bytes need no second read of the file. link() builds the address with
// secret and path, and raw_get() sends it over a plain socket, while some tests use curl or Python
// as real clients. start() has to come before link(file) and raw_get(), which need the secret and
// port in info_.
class BridgeVideo : public BridgeRig {
 protected:
  // A clip whose byte i is i % 251, so any slice tells where it came from.
  fs::path clip(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    // 251 does not divide the usual buffer sizes, so data shifted by a whole buffer shows: 4096 %
    // 251 is 80, not 0.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    const fs::path p = clips_dir_ / name;
    // The name may hold a folder, as in "sub/b.mp4".
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(write_file_atomic(p, bytes));
    return p;
  }
  static std::string slice(uint64_t from, uint64_t count) {
    std::string out(count, '\0');
    for (uint64_t i = 0; i < count; ++i) out[i] = static_cast<char>((from + i) % 251);
    return out;
  }
  // The link as clips_video_url builds it.
  std::string link(const fs::path& file, const std::string& secret) const {
    // Takes the secret as an argument, apart from the overload below, which uses the running
    // bridge's own.
    return "/video?k=" + secret + "&p=" + clips::percent_encode(file.string());
  }
  std::string link(const fs::path& file) const { return link(file, info_.secret); }
  // Returns the head and body exactly as received. No secret header is sent, so access rests on
  // the link alone.
  std::string raw_get(const std::string& path, const std::string& range = "") {
    Client c(info_.port);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n";
    if (!range.empty()) req += "Range: " + range + "\r\n";
    c.send(req + "\r\n");
    // Reads until the bridge closes the connection, which its replies announce with "Connection:
    // close".
    return c.read_all();
  }
};

// The full reply, compared byte for byte, so a refusal cannot give away its reason through a
// header or a body.
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST_F(BridgeVideo, ServesRangesOfAThousandByteClipToPython) {
  start();
  const fs::path file = clip("Game 2026-01-02 10-11-12.mp4", 1000);
  const fs::path script = home_.root() / "ranges.py";
  // Each range gets a connection of its own, and the word "none" stands for a request without a
  // Range header.
  ASSERT_TRUE(write_file_atomic(script, R"(import http.client, json, sys
port, path = int(sys.argv[1]), sys.argv[2]
out = []
for rng in sys.argv[3:]:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", path, headers={} if rng == "none" else {"Range": rng})
    r = c.getresponse()
    body = r.read()
    out.append({"range": rng, "status": r.status, "type": r.getheader("Content-Type"),
                "ranges": r.getheader("Accept-Ranges"), "contentRange": r.getheader("Content-Range"),
                "length": r.getheader("Content-Length"), "first": body[0] if body else None, "size": len(body)})
    c.close()
print(json.dumps(out))
)"));
  // Ends are inclusive, and a range reaching too far is cut to the file: 500-2000 becomes 500-999,
  // 500 bytes, and a suffix of 5000 starts at 0. Of several ranges only the first is served. A
  // range that reads well but cannot be met (2000-, 5-3) gives the whole file with 200, while one
  // that cannot be read gives the whole file with 206.
  struct Case {
    std::string range;
    int status;
    std::optional<std::string> content_range;
    uint64_t from, count;
  } cases[] = {
      {"none", 200, std::nullopt, 0, 1000},
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},  // the middle
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},     // open-ended
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},     // suffix
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=500-2000", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
      {"bytes=0-1,5-6", 206, "bytes 0-1/1000", 0, 2},
      {"bytes=2000-", 200, std::nullopt, 0, 1000},  // past the end
      {"bytes=5-3", 200, std::nullopt, 0, 1000},
      {"bytes=abc", 206, "bytes 0-999/1000", 0, 1000},  // malformed
      {"items=0-1", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=5", 206, "bytes 0-999/1000", 0, 1000},
  };
  std::string cmd = "python3 '" + script.string() + "' " + std::to_string(info_.port) + " '" + link(file) + "'";
  // The script answers in the order of its arguments, so result i belongs to cases[i].
  for (const auto& c : cases) cmd += " '" + c.range + "'";
  auto ran = run_command(cmd);
  ASSERT_EQ(ran.status, 0) << ran.out;
  const auto got = nlohmann::json::parse(ran.out);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& g = got[i];
    EXPECT_EQ(g["status"], c.status) << c.range;
    EXPECT_EQ(g["type"], "video/mp4") << c.range;
    EXPECT_EQ(g["ranges"], "bytes") << c.range;
    // A missing header is None in Python and null in its JSON, which is what an empty
    // content_range is compared with.
    EXPECT_EQ(g["contentRange"], c.content_range ? nlohmann::json(*c.content_range) : nlohmann::json()) << c.range;
    EXPECT_EQ(g["length"], std::to_string(c.count)) << c.range;
    EXPECT_EQ(g["size"], c.count) << c.range;
    // The first byte tells where the body starts: 900 % 251 is 147, while byte 0 is 0.
    EXPECT_EQ(g["first"], c.from % 251) << c.range;
  }
}

TEST_F(BridgeVideo, SendsTheExactBytesToCurl) {
  start();
  // The space and the '#' must be percent-encoded in the link; a bare '#' would end the URL for
  // curl.
  const fs::path file = clip("sub/My clip #1.mp4", 1000);
  const std::string url = base() + link(file);
  // -i puts the head in front of the body, so one comparison covers status, order of headers and
  // bytes. 300-399 includes both ends: 100 bytes.
  auto middle = run_command("curl -s -i --max-time 60 -r 300-399 '" + url + "'");
  EXPECT_EQ(middle.out,
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
            "Content-Range: bytes 300-399/1000\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
                slice(300, 100));
  auto whole = run_command("curl -s -i --max-time 60 '" + url + "'");
  EXPECT_EQ(whole.out,
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\n"
            "Connection: close\r\n\r\n" +
                slice(0, 1000));
  // No secret header is needed: the link carries it.
  EXPECT_EQ(raw_get(link(file), "bytes=-1"),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
            "Content-Range: bytes 999-999/1000\r\nContent-Length: 1\r\nConnection: close\r\n\r\n" +
                slice(999, 1));
}

// A short write or a sender that gives up on a full socket would show as a wrong size or digest.
TEST_F(BridgeVideo, StreamsALargeClipWhole) {
  start();
  // Larger than every socket buffer, so the sender waits on a full socket.
  const fs::path file = clip("big.mp4", 48u << 20);
  const fs::path out = home_.root() / "got.bin";
  // The body goes to a file and only the status and the byte count are printed.
  auto ran = run_command("curl -s --max-time 120 -o '" + out.string() + "' -w '%{http_code} %{size_download}' '" +
                         base() + link(file) + "'");
  EXPECT_EQ(ran.out, "200 " + std::to_string(48u << 20));
  // The two fallbacks differ on purpose: if neither file could be read, equal ones would let the
  // check pass.
  EXPECT_EQ(digest::file_hex(digest::Algo::sha256, out).value_or("a"),
            digest::file_hex(digest::Algo::sha256, file).value_or("b"));
  // A range from deep inside it.
  auto part = run_command("curl -s --max-time 60 -r 40000000-40000009 '" + base() + link(file) + "'");
  EXPECT_EQ(part.out, slice(40000000, 10));
}

// The links fail for different reasons, in the secret, the path or the kind of file, but the
// answer must be the same for each.
TEST_F(BridgeVideo, RefusesEveryOtherLinkWithTheSameNotFound) {
  start();
  const fs::path file = clip("a.mp4", 1000);
  // Creates the folder "sub", which the links below use both as a target and as a step on the way
  // out.
  clip("sub/b.mp4", 10);
  std::string upper = info_.secret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const fs::path outside = home_.root() / "outside.mp4";
  ASSERT_TRUE(write_file_atomic(outside, "secret bytes"));
  // By its name the link lies in the clip folder, but its target does not, so a check of the
  // path's text alone would let it through.
  fs::create_symlink(outside, clips_dir_ / "link.mp4");
  // Opening a FIFO to read normally blocks until a writer comes, and none ever does here.
  ASSERT_EQ(::mkfifo((clips_dir_ / "pipe.mp4").c_str(), 0600), 0);
  const std::string p = clips::percent_encode(file.string());
  const std::vector<std::string> links = {
      "/video?k=" + upper + "&p=" + p,                       // the secret in another case
      "/video?k=" + info_.secret.substr(1) + "&p=" + p,
      "/video?p=" + p,
      "/video?k=" + info_.secret,                            // no p
      "/video?k=" + info_.secret + "&p=",
      link(outside),
      link(clips_dir_ / "sub" / ".." / ".." / "outside.mp4"),  // out through ".."
      link(clips_dir_ / "link.mp4"),                         // out through a link
      link(clips_dir_ / "missing.mp4"),
      link(clips_dir_ / "sub"),                              // a folder
      link(clips_dir_),
      link(clips_dir_ / "pipe.mp4"),                         // never waited on
      "/video?k=" + info_.secret + "&p=" + p + "%FF",        // not UTF-8
  };
  for (const auto& l : links) EXPECT_EQ(raw_get(l), kNotFound) << l;
  // The same refusal through a real client, for the first of the links.
  EXPECT_EQ(run_command("curl -s -i --max-time 60 '" + base() + links[0] + "'").out, kNotFound);
  // With the right link the same file is served.
  EXPECT_EQ(status_of(raw_get(link(file))), 200);
}

// The folder check has to work on the decoded path, since the page's link has its slashes and
// spaces encoded.
TEST_F(BridgeVideo, DecodesThePathBeforeTheFolderCheck) {
  start();
  const fs::path spaced = clip("my clip.mp4", 10);
  // Its size differs from the other clip's, so the Content-Length below shows which file was
  // served.
  const fs::path percent = clip("a%zz.mp4", 20);
  // %2F and %20 decoded, '+' kept, a '%' without two hex digits kept.
  EXPECT_EQ(status_of(raw_get("/video?k=" + info_.secret + "&p=" + clips::percent_encode(spaced.string()))), 200);
  std::string encoded_dir = clips::percent_encode(clips_dir_.string());
  // Put together by hand, because percent_encode() would also encode the '%' of "a%zz.mp4", and
  // the stray '%' has to arrive as it is.
  const std::string got = raw_get("/video?k=" + info_.secret + "&p=" + encoded_dir + "%2Fa%zz.mp4");
  EXPECT_EQ(status_of(got), 200);
  EXPECT_NE(got.find("Content-Length: 20\r\n"), std::string::npos) << got;
  // The order of the keys does not matter; a second "k" is not read.
  EXPECT_EQ(status_of(raw_get("/video?p=" + clips::percent_encode(spaced.string()) + "&k=" + info_.secret + "&k=x")),
            200);
}

// An empty file has no first or last byte to name in a Content-Range, so even "bytes=0-" gets 200
// with length 0 and not 206.
TEST_F(BridgeVideo, AnEmptyClipIsAnEmptyWholeReply) {
  start();
  const fs::path file = clip("empty.mp4", 0);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(raw_get(link(file)), head);
  EXPECT_EQ(raw_get(link(file), "bytes=0-"), head);
}

TEST_F(BridgeVideo, HasNothingToServeBeforeTheClipState) {
  // The hook makes the clip folder unknown. The file itself exists and the link's secret is right,
  // so the 404 comes from the missing folder alone.
  start({}, [](BridgeDeps& d) { d.clips_dir = [] { return std::optional<fs::path>(); }; });
  const fs::path file = clip("a.mp4", 10);
  EXPECT_EQ(raw_get(link(file)), kNotFound);
}

TEST_F(BridgeVideo, AGetOfTheVideoPathReadsNoBody) {
  start();
  const fs::path file = clip("a.mp4", 10);
  // A plain socket can announce 100 bytes and send none, which an ordinary HTTP client would not
  // do.
  Client c(info_.port);
  // A body is announced and never sent: the video is answered at once.
  ASSERT_TRUE(c.send("GET " + link(file) + " HTTP/1.1\r\nContent-Length: 100\r\n\r\n"));
  // If the bridge waited for the announced body, no reply would come at this point.
  EXPECT_EQ(status_of(c.read_all()), 200);
  // Only GET: another method is a JSON request and needs the header.
  Client post(info_.port);
  ASSERT_TRUE(post.send("POST " + link(file) + " HTTP/1.1\r\n\r\n"));
  // The secret in the link counts only for GET; a POST without the header gets the JSON 401, not
  // the video's bare 404.
  EXPECT_EQ(post.read_all(), exact_json(401, {{"error", "bad secret"}}));
}

}  // namespace
}  // namespace zarvo::bridge
