// Share codes and instance export against the shell tools a user would reach
// for. In each round:
//   - a PackSpec of 500 Modrinth references is encoded into a share code and
//     decoded back, beside `gzip -9 | base64 -w0` of the same bytes (both
//     lengths printed; the pipeline's time includes starting its processes,
//     as a script's would);
//   - an instance with 300 untracked jars (10 KB to 1 MB, log-uniform, random
//     bytes) is exported, beside `zip -q -r -0` of the same game folder.
// Prints the median of rounds and the load average of each round.
//
// Usage: pack_share_bench [--refs N] [--jars N] [--seed S] [--rounds R]
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "content/tracked.hpp"
#include "core/fs.hpp"
#include "instances/instance.hpp"
#include "packs/export.hpp"
#include "packs/shared_pack.hpp"
#include "settings/settings.hpp"

#include "bench_util.hpp"

namespace fs = std::filesystem;
using namespace zarvo;
using bench::secs_since;

namespace {

// Draws eight characters from the 62 letters and digits. The generator comes in by reference, so
// each call advances it and the ids follow from the seed. The array also holds a terminating NUL,
// so the modulus has to be 62 and not the array's size.
std::string id_of(std::mt19937_64& rng) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(8, ' ');
  for (char& c : s) c = kChars[rng() % 62];
  return s;
}

// Wraps the text in single quotes, where the shell expands nothing. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  size_t refs = 500, jars = 300;
  uint64_t seed = 1;
  int rounds = 5;
  // Arguments are taken in pairs of flag and value. A last flag without a value is ignored, and an
  // unknown flag is skipped along with its value. Rounds are held to at least 1, so the medians
  // have a figure to work on.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--refs") refs = std::stoul(argv[i + 1]);
    else if (a == "--jars") jars = std::stoul(argv[i + 1]);
    else if (a == "--seed") seed = std::stoull(argv[i + 1]);
    else if (a == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
  }
  // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zarvo-share-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("HOME", root.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  // One generator serves the ids first and the jars after them, so another --refs also changes the
  // jars' sizes and contents under the same seed.
  std::mt19937_64 rng(seed);

  // ---- The PackSpec ----
  instances::Instance inst;
  inst.name = "Bench";
  inst.mcVersion = "1.21.4";
  inst.loader = "fabric";
  inst.loaderVersion = "0.16.10";
  content::TrackedRecord record;
  for (size_t i = 0; i < refs; ++i) {
    content::Tracked t;
    t.source = "modrinth";
    t.projectId = id_of(rng);
    t.versionId = id_of(rng);
    t.kind = "mod";
    // The index keeps the keys distinct even if two random project ids were equal.
    record["mods/" + t.projectId + "-mod-" + std::to_string(i) + ".jar"] = t;
  }
  // The same text goes to the encoder in memory and to spec.json for gzip, so both sides compress
  // identical bytes.
  const std::string text = packs::pack_spec_text(packs::build_pack_spec(inst, record));
  const fs::path text_file = root / "spec.json";
  (void)write_file_atomic(text_file, text);

  // ---- The instance ----
  SettingsStore settings(root / ".config" / "ZarvoClient" / "settings.json");
  const fs::path data = root / ".local" / "share" / "ZarvoClient";
  instances::InstanceStore store([data] { return data; });
  content::TrackedStore tracked(store);
  instances::Instance draft;
  draft.name = "Export";
  draft.mcVersion = "1.21.4";
  draft.loader = "fabric";
  auto made = store.create(draft);
  if (!made) {
    std::cerr << made.error().render() << "\n";
    return 1;
  }
  const fs::path game = store.game_dir(made->id);
  uint64_t total = 0;
  // Sizes are uniform in the logarithm: the middle of the range gives 100 KB, so about half the
  // jars are smaller than that. The mean is near 215 KB, which makes roughly 64 MB for 300 jars.
  std::uniform_real_distribution<double> size_log(std::log(10e3), std::log(1e6));
  for (size_t i = 0; i < jars; ++i) {
    std::string bytes(static_cast<size_t>(std::exp(size_log(rng))), '\0');
    // Fills whole 8-byte words only; up to seven bytes at the end stay zero. With 10,003 bytes the
    // last word starts at 9,992 and three bytes remain zero.
    for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(bytes.data() + k, &v, 8);
    }
    total += bytes.size();
    (void)write_file_atomic(game / "mods" / ("mod-" + std::to_string(i) + ".jar"), bytes);
  }
  std::printf("PackSpec of %zu references: %zu bytes; instance of %zu jars, %.1f MB\n", refs, text.size(), jars,
              total / 1e6);

  std::vector<double> enc, dec, gz, ex, zp;
  size_t code_len = 0, gz_len = 0;
  const int iterations = 50;
  for (int r = 0; r < rounds; ++r) {
    const std::string load = bench::load_average();
    auto t0 = std::chrono::steady_clock::now();
    std::string code;
    // Only the last code is kept, for the decoding below; each time is the mean over the
    // iterations.
    for (int i = 0; i < iterations; ++i) code = packs::encode_share_code(text);
    enc.push_back(secs_since(t0) / iterations);
    code_len = code.size();
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) {
      auto back = packs::decode_share_code(code);
      if (!back || back->size() != 6) {
        std::cerr << "decode failed\n";
        return 1;
      }
    }
    dec.push_back(secs_since(t0) / iterations);
    int status = 0;
    t0 = std::chrono::steady_clock::now();
    std::string shell;
    for (int i = 0; i < iterations; ++i)
      shell = bench::run_capture("gzip -9 -c " + shell_quote(text_file.string()) + " | base64 -w0", status);
    gz.push_back(secs_since(t0) / iterations);
    gz_len = shell.size();

    const fs::path dest = root / "export.zip";
    t0 = std::chrono::steady_clock::now();
    Status s = packs::export_instance_pack(store, tracked, made->id, dest);
    ex.push_back(secs_since(t0));
    if (!s) {
      std::cerr << s.error().render() << "\n";
      return 1;
    }
    const fs::path ref = root / "ref.zip";
    std::error_code ec;
    // zip updates an archive that already exists, so without this removal later rounds would time
    // an update instead of a fresh archive.
    fs::remove(ref, ec);
    t0 = std::chrono::steady_clock::now();
    // Changing into the game folder makes the entry names relative to it. The archive lies outside
    // that folder, so zip does not meet its own output.
    bench::run_capture("cd " + shell_quote(game.string()) + " && zip -q -r -0 " + shell_quote(ref.string()) + " .",
                       status);
    zp.push_back(secs_since(t0));
    std::printf("round %d (load %s): encode %.3f ms, decode %.3f ms, gzip|base64 %.3f ms; export %.3f s, zip -0 %.3f s\n",
                r + 1, load.c_str(), enc.back() * 1e3, dec.back() * 1e3, gz.back() * 1e3, ex.back(), zp.back());
  }
  std::printf("share code: %zu chars (gzip -9 | base64 -w0: %zu chars)\n", code_len, gz_len);
  // Encoding and decoding together are set against one run of the pipeline, so a ratio below 1
  // means the pair took less time.
  std::printf("median: encode %.3f ms + decode %.3f ms vs gzip|base64 %.3f ms (%.2fx); export %.3f s vs zip -0 %.3f s (%.2fx)\n",
              bench::median(enc) * 1e3, bench::median(dec) * 1e3, bench::median(gz) * 1e3,
              (bench::median(enc) + bench::median(dec)) / bench::median(gz), bench::median(ex), bench::median(zp),
              bench::median(ex) / bench::median(zp));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
